package main

// Following the engine: its published ports become forwards on the host's loopback, the host
// folders bound into its running containers become watched paths on the host, its user networks
// become host bridges, its lists go to the application, and its end clears the host's state.
//
// All of it is reconciled from the engine's whole state, not from single events: an event only
// says that something changed. So a restart of the agent or of the engine leaves no forward,
// watch or bridge behind and misses none.

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"net/netip"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

const (
	forwardsFile = runDir + "/forwards.json"
	engineExit   = runDir + "/dockerd.exit"
	uiDebounce   = 200 * time.Millisecond
	// The forwards one guest may hold: a container publishing a range of a few thousand ports
	// is served; more than that is refused with one log line.
	maxForwards = 4096
)

type Docker struct {
	hc     *HC
	engine *Engine

	reconcile chan struct{} // tokens: the engine's state changed
	report    chan struct{} // tokens: the lists changed

	mu       sync.Mutex
	forwards map[string]string // host side -> guest side, as the service holds them
	failed   map[string]bool   // host sides whose start failed (logged once)
	refs     map[string]int    // host path -> references held on the host
	bridges  map[string]hostBridge
	bridgeNo map[string]bool // networks whose bridge the host refused (logged once)
	paths    []string        // host folders the engine sees
	oomSeen  map[string]time.Time
}

func NewDocker(hc *HC, engine *Engine) *Docker {
	d := &Docker{
		hc: hc, engine: engine,
		reconcile: make(chan struct{}, 1),
		report:    make(chan struct{}, 1),
		forwards:  map[string]string{},
		failed:    map[string]bool{},
		refs:      map[string]int{},
		bridges:   map[string]hostBridge{},
		bridgeNo:  map[string]bool{},
		oomSeen:   map[string]time.Time{},
	}
	// The forwards an earlier run of the agent started are still the service's: they are
	// reconciled like the others.
	if data, err := os.ReadFile(forwardsFile); err == nil {
		json.Unmarshal(data, &d.forwards)
	}
	if data, err := os.ReadFile(hostPathsFile); err == nil {
		for _, p := range strings.Split(string(data), "\n") {
			if p = strings.TrimSpace(p); strings.HasPrefix(p, "/") {
				d.paths = append(d.paths, filepath.Clean(p))
			}
		}
	}
	return d
}

func token(c chan struct{}) {
	select {
	case c <- struct{}{}:
	default:
	}
}

// Run follows the engine for the agent's whole life.
func (d *Docker) Run() {
	go d.reconciler()
	go d.reporter()
	up := false
	for {
		if !d.engine.Ping() {
			if up && !Alive() {
				d.engineEnded()
				up = false
			}
			time.Sleep(500 * time.Millisecond)
			continue
		}
		if !up {
			logf("engine up")
			up = true
		}
		ctx, cancel := context.WithCancel(context.Background())
		// The whole state is read once the stream is open, so no change between the two is
		// missed.
		err := d.engine.Events(ctx, func() {
			token(d.reconcile)
			token(d.report)
		}, d.onEvent)
		cancel()
		if err != nil && !errors.Is(err, context.Canceled) {
			logf("engine events: %v", err)
		}
		time.Sleep(200 * time.Millisecond)
	}
}

func (d *Docker) onEvent(ev Event) {
	switch ev.Type {
	case "container":
		if ev.Action == "oom" {
			d.notifyOOM(ev.Actor.ID, ev.Actor.Attributes["name"])
		}
		switch ev.Action {
		case "start", "die", "stop", "kill", "destroy", "pause", "unpause", "restart":
			token(d.reconcile)
		}
		if strings.HasPrefix(ev.Action, "exec_") || strings.HasPrefix(ev.Action, "health_status") {
			return
		}
	case "network":
		if ev.Action == "create" || ev.Action == "destroy" {
			token(d.reconcile)
		}
	}
	token(d.report)
}

func (d *Docker) notifyOOM(id, name string) {
	if name == "" {
		name = id
	}
	d.mu.Lock()
	last, seen := d.oomSeen[id]
	now := time.Now()
	for k, t := range d.oomSeen {
		if now.Sub(t) > time.Minute {
			delete(d.oomSeen, k)
		}
	}
	if seen && now.Sub(last) < time.Minute {
		d.mu.Unlock()
		return
	}
	d.oomSeen[id] = now
	d.mu.Unlock()
	logf("container %s ran out of memory", trunc(name, 64))
	go func() {
		n := Notification{
			Title:   "Container out of memory",
			Message: fmt.Sprintf("A process in the container %s ran out of memory and was stopped.", trunc(name, 64)),
		}
		if err := d.hc.Call("Notify", &n, &None{}, 30*time.Second); err != nil {
			logf("notify: %v", err)
		}
	}()
}

// engineEnded drops what the engine's containers held: the host clears its watches and
// bridges, and the forwards go, as no container runs any more.
func (d *Docker) engineEnded() {
	info := DockerExitInfo{}
	// vinit's supervisor writes the engine's exit status as it sees the engine end.
	for i := 0; i < 20; i++ {
		if _, err := os.Stat(engineExit); err == nil {
			break
		}
		time.Sleep(100 * time.Millisecond)
	}
	if data, err := os.ReadFile(engineExit); err == nil {
		if st, err := strconv.Atoi(strings.TrimSpace(string(data))); err == nil {
			info.ExitEvent = &ExitEvent{Status: st}
			if st != 0 {
				info.ExitEvent.Message = fmt.Sprintf("the engine ended with status %d", st)
			}
		}
	}
	logf("engine ended")
	if err := d.hc.CallRetry("ClearDockerState", &info, &None{}, time.Now().Add(10*time.Second)); err != nil {
		logf("clear docker state: %v", err)
	}
	d.mu.Lock()
	d.refs = map[string]int{}
	d.bridges = map[string]hostBridge{}
	d.bridgeNo = map[string]bool{}
	vlanClear() // the host dropped its bridges with the engine's state
	d.mu.Unlock()
	d.apply(nil, nil)
}

func (d *Docker) reconciler() {
	for range d.reconcile {
		var cs []Container
		if err := d.engine.getJSON("/containers/json", &cs); err != nil {
			logf("containers: %v", err)
			continue
		}
		var nets []Network
		if err := d.engine.getJSON("/networks", &nets); err != nil {
			logf("networks: %v", err)
			nets = nil
		}
		d.apply(cs, nets)
	}
}

// wantedForwards: for each port a running container publishes on all of the guest's addresses,
// the host's loopback (IPv4 and IPv6) at the same port and protocol to the guest's port.
func wantedForwards(cs []Container) map[string]string {
	want := map[string]string{}
	for _, c := range cs {
		if c.State != "running" {
			continue
		}
		for _, p := range c.Ports {
			if p.PublicPort == 0 || (p.Type != "tcp" && p.Type != "udp") {
				continue
			}
			// A port the container publishes on one guest address only (127.0.0.1, say) is
			// not reachable through the guest's link: the host gets no forward for it.
			if p.IP != "" && p.IP != "0.0.0.0" && p.IP != "::" {
				continue
			}
			guest := fmt.Sprintf("%s:%d", p.Type, p.PublicPort)
			want[fmt.Sprintf("%s:127.0.0.1:%d", p.Type, p.PublicPort)] = guest
			want[fmt.Sprintf("%s:[::1]:%d", p.Type, p.PublicPort)] = guest
		}
	}
	return want
}

// hostPathOf: the host path behind a bind mount's source, when the source is a host folder
// the engine sees at its own path.
func (d *Docker) hostPathOf(src string) (string, bool) {
	src = filepath.Clean(src)
	for _, p := range d.paths {
		if src == p || strings.HasPrefix(src, p+"/") {
			return src, true
		}
	}
	if strings.HasPrefix(src, "/mnt/mac/") {
		return src[len("/mnt/mac"):], true
	}
	return "", false
}

func (d *Docker) wantedRefs(cs []Container) map[string]int {
	want := map[string]int{}
	for _, c := range cs {
		if c.State != "running" {
			continue
		}
		seen := map[string]bool{}
		for _, m := range c.Mounts {
			if m.Type != "bind" {
				continue
			}
			if p, ok := d.hostPathOf(m.Source); ok && !seen[p] {
				seen[p] = true
				want[p]++
			}
		}
	}
	return want
}

// hostBridge is a network the host made a bridge for, with the router's slot it answered.
type hostBridge struct {
	cfg   DockerBridgeConfig
	index int
}

// parseBridge is the bridge configuration of a network, and an IPv6 subnet of it that is left
// out: the host's address on a bridge has prefix length 64, so the host's route would cover only
// the last /64 of a shorter subnet, none of the containers' addresses.
func parseBridge(n Network) (DockerBridgeConfig, netip.Prefix, bool) {
	var left netip.Prefix
	if n.Driver != "bridge" || n.Name == "bridge" || len(n.Id) < 12 {
		return DockerBridgeConfig{}, left, false
	}
	cfg := DockerBridgeConfig{GuestInterfaceName: "br-" + n.Id[:12]}
	if name := n.Options["com.docker.network.bridge.name"]; name != "" {
		cfg.GuestInterfaceName = name
	}
	for _, c := range n.IPAM.Config {
		p, err := netip.ParsePrefix(c.Subnet)
		if err != nil {
			continue
		}
		if p.Addr().Is4() && !cfg.IP4Subnet.IsValid() {
			cfg.IP4Subnet = p.Masked()
			if g, err := netip.ParseAddr(c.Gateway); err == nil && g.Is4() {
				cfg.IP4Gateway = g
			} else {
				// A network made with a subnet alone lists no gateway: the engine's address
				// manager gives the bridge the subnet's first address.
				cfg.IP4Gateway = cfg.IP4Subnet.Addr().Next()
			}
		} else if p.Addr().Is6() && !cfg.IP6Subnet.IsValid() && !left.IsValid() {
			if p.Bits() < 64 {
				left = p.Masked()
			} else {
				cfg.IP6Subnet = p.Masked()
			}
		}
	}
	return cfg, left, cfg.IP4Subnet.IsValid() || cfg.IP6Subnet.IsValid()
}

// apply makes the host's forwards, watches and bridges those of the given state (nil: the
// engine is gone).
func (d *Docker) apply(cs []Container, nets []Network) {
	d.mu.Lock()
	defer d.mu.Unlock()
	d.applyForwards(wantedForwards(cs))
	d.applyRefs(d.wantedRefs(cs))
	if nets != nil {
		d.applyBridges(nets)
	}
}

func (d *Docker) applyForwards(want map[string]string) {
	changed := false
	var stop []string
	for host, guest := range d.forwards {
		if want[host] != guest {
			stop = append(stop, host)
		}
	}
	sort.Strings(stop)
	for _, host := range stop {
		err := d.hc.Call("StopForward", &ForwardSpec{Host: host, Guest: d.forwards[host]}, &None{}, 10*time.Second)
		if err != nil && errors.Is(err, errUnreachable) {
			logf("stop forward %s: %v", host, err)
			continue // tried again at the next change
		}
		// "forward not found": the service no longer holds it either.
		delete(d.forwards, host)
		changed = true
	}
	var start []string
	for host := range want {
		if _, ok := d.forwards[host]; !ok {
			start = append(start, host)
		}
	}
	sort.Strings(start)
	for host := range d.failed {
		if _, ok := want[host]; !ok {
			delete(d.failed, host)
		}
	}
	for _, host := range start {
		guest := want[host]
		if len(d.forwards) >= maxForwards {
			if !d.failed[host] {
				logf("forward %s: the guest holds %d forwards already", host, maxForwards)
				d.failed[host] = true
			}
			continue
		}
		err := d.hc.Call("StartForward", &ForwardSpec{Host: host, Guest: guest}, &None{}, 10*time.Second)
		if err != nil {
			// A port taken on the host: the container runs on, reachable from the guest.
			if !d.failed[host] {
				logf("forward %s -> %s: %v", host, guest, err)
				d.failed[host] = true
			}
			continue
		}
		delete(d.failed, host)
		d.forwards[host] = guest
		changed = true
	}
	if changed {
		if data, err := json.Marshal(d.forwards); err == nil {
			writeFileAtomic(forwardsFile, data, 0644)
		}
	}
}

func (d *Docker) applyRefs(want map[string]int) {
	paths := map[string]bool{}
	for p := range want {
		paths[p] = true
	}
	for p := range d.refs {
		paths[p] = true
	}
	for p := range paths {
		for d.refs[p] > want[p] {
			if err := d.hc.Call("RemoveFsnotifyRef", p, &None{}, 10*time.Second); err != nil {
				logf("unwatch %s: %v", p, err)
				if errors.Is(err, errUnreachable) {
					break
				}
			}
			d.refs[p]--
		}
		for d.refs[p] < want[p] {
			if err := d.hc.Call("AddFsnotifyRef", p, &None{}, 10*time.Second); err != nil {
				logf("watch %s: %v", p, err)
				break
			}
			if d.refs[p] == 0 {
				logf("host folder %s watched", trunc(p, 120))
			}
			d.refs[p]++
		}
		if d.refs[p] == 0 {
			delete(d.refs, p)
		}
	}
}

func (d *Docker) applyBridges(nets []Network) {
	want := map[string]DockerBridgeConfig{}
	leftOff := map[string]netip.Prefix{}
	for _, n := range nets {
		if cfg, left, ok := parseBridge(n); ok {
			want[n.Id] = cfg
			leftOff[n.Id] = left
		}
	}
	for id, b := range d.bridges {
		if _, ok := want[id]; !ok {
			c := b.cfg
			var index int
			if err := d.hc.Call("RemoveDockerBridge", &c, &index, 10*time.Second); err != nil {
				logf("remove bridge %s: %v", b.cfg.GuestInterfaceName, err)
			}
			vlanDown(b.index, b.cfg)
			delete(d.bridges, id)
		}
	}
	for id := range d.bridgeNo {
		if _, ok := want[id]; !ok {
			delete(d.bridgeNo, id)
		}
	}
	for id, cfg := range want {
		if _, ok := d.bridges[id]; ok || d.bridgeNo[id] {
			continue
		}
		c := cfg
		var index int
		if err := d.hc.Call("AddDockerBridge", &c, &index, 10*time.Second); err != nil {
			// The host makes bridges only where its helper can, and leaves off a subnet that
			// one of its routes covers: one line per network.
			logf("bridge %s: %v", cfg.GuestInterfaceName, err)
			d.bridgeNo[id] = true
			continue
		}
		if left := leftOff[id]; left.IsValid() {
			logf("bridge %s: IPv6 subnet %s left off: the host's address on a bridge is in a /64",
				cfg.GuestInterfaceName, left)
		}
		// The host's interface stands: the network goes on the link's slot that it named.
		if err := vlanUp(index, cfg); err != nil {
			logf("bridge %s on the host's slot %d: %v", cfg.GuestInterfaceName, index, err)
		} else {
			logf("bridge %s %s: on the host's slot %d", cfg.GuestInterfaceName, subnetsText(cfg), index)
		}
		d.bridges[id] = hostBridge{cfg: cfg, index: index}
	}
}

// The lists, as the application shows them.
type dockerEvent struct {
	CurrentContainers json.RawMessage `json:"currentContainers"`
	CurrentVolumes    json.RawMessage `json:"currentVolumes"`
	CurrentImages     json.RawMessage `json:"currentImages"`
	CurrentSystemDf   json.RawMessage `json:"currentSystemDf"`
	Exited            *ExitEvent      `json:"exited"`
}

type uiEvent struct {
	Vodu   json.RawMessage `json:"vodu"`
	Rada   json.RawMessage `json:"rada"`
	Docker *dockerEvent    `json:"docker"`
	K8s    json.RawMessage `json:"k8s"`
}

var jsonNull = json.RawMessage("null")

func (d *Docker) lists() (*dockerEvent, error) {
	ev := &dockerEvent{}
	var err error
	if ev.CurrentContainers, err = d.engine.get("/containers/json?all=1"); err != nil {
		return nil, err
	}
	var vols struct{ Volumes json.RawMessage }
	if err = d.engine.getJSON("/volumes", &vols); err != nil {
		return nil, err
	}
	ev.CurrentVolumes = vols.Volumes
	if ev.CurrentImages, err = d.engine.get("/images/json"); err != nil {
		return nil, err
	}
	var df struct {
		LayersSize int64
		Images     json.RawMessage
		Volumes    json.RawMessage
	}
	if err = d.engine.getJSON("/system/df", &df); err != nil {
		return nil, err
	}
	if ev.CurrentSystemDf, err = json.Marshal(df); err != nil {
		return nil, err
	}
	for _, m := range []*json.RawMessage{&ev.CurrentContainers, &ev.CurrentVolumes, &ev.CurrentImages} {
		if len(*m) == 0 {
			*m = jsonNull
		}
	}
	return ev, nil
}

// reporter sends the lists after each change: the first change of a quiet spell at once, the
// changes that follow it within the debounce period once more at its end.
func (d *Docker) reporter() {
	for range d.report {
		ev, err := d.lists()
		if err != nil {
			logf("docker lists: %v", err)
		} else {
			doc, _ := json.Marshal(uiEvent{Vodu: jsonNull, Rada: jsonNull, Docker: ev, K8s: jsonNull})
			var s string = string(doc)
			if err := d.hc.Call("OnUIEvent", &s, &None{}, 30*time.Second); err != nil {
				logf("docker UI event: %v", err)
			}
		}
		time.Sleep(uiDebounce)
	}
}

// ReportNow: the application has just started and has no lists yet.
func (d *Docker) ReportNow() { token(d.report) }
