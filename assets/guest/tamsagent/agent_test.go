package main

import (
	"encoding/binary"
	"encoding/json"
	"net/netip"
	"reflect"
	"strings"
	"syscall"
	"testing"
)

func batch(evs ...FileEvent) []byte {
	body := binary.LittleEndian.AppendUint64(nil, uint64(len(evs)))
	var names []byte
	for _, e := range evs {
		body = binary.LittleEndian.AppendUint32(body, e.Flags)
		body = binary.LittleEndian.AppendUint32(body, uint32(len(e.Path)))
		names = append(append(names, e.Path...), 0)
	}
	return append(body, names...)
}

func TestParseBatch(t *testing.T) {
	one := batch(FileEvent{Flags: 0x02, Path: "/mnt/mac/Users/a/f"})
	if len(one)+8 != 43 {
		t.Fatalf("message of %d bytes, want 43", len(one)+8)
	}
	evs, err := ParseBatch(one)
	if err != nil || !reflect.DeepEqual(evs, []FileEvent{{0x02, "/mnt/mac/Users/a/f"}}) {
		t.Fatalf("got %v, %v", evs, err)
	}
	if evs, err := ParseBatch(batch()); err != nil || len(evs) != 0 {
		t.Fatalf("empty batch: %v, %v", evs, err)
	}
	two := batch(FileEvent{0x01, "/mnt/mac/a"}, FileEvent{0x28, "/mnt/mac/b/c"})
	if evs, err := ParseBatch(two); err != nil || len(evs) != 2 || evs[1].Path != "/mnt/mac/b/c" {
		t.Fatalf("two events: %v, %v", evs, err)
	}
	// Every cut and a length past the end fail without reading past the batch.
	for n := 0; n < len(two); n++ {
		if _, err := ParseBatch(two[:n]); err == nil {
			t.Errorf("batch cut at %d bytes parsed", n)
		}
	}
	bad := append([]byte{}, one...)
	binary.LittleEndian.PutUint32(bad[12:], 1000)
	if _, err := ParseBatch(bad); err == nil {
		t.Error("path length past the end parsed")
	}
	huge := binary.LittleEndian.AppendUint64(nil, 1<<62)
	if _, err := ParseBatch(huge); err == nil {
		t.Error("a count of 2^62 parsed")
	}
}

func TestGuestPath(t *testing.T) {
	for p, ok := range map[string]bool{
		"/mnt/mac/home/u/f": true, "/mnt/mac/../etc/passwd": false, "/mnt/mac/a/../../x": false,
		"/etc/passwd": false, "/mnt/mac": false, "/mnt/mac/a//b": false, "/mnt/mac/a/": false,
	} {
		if _, got := guestPath(p); got != ok {
			t.Errorf("guestPath(%q) = %v, want %v", p, got, ok)
		}
	}
}

func TestMergeDaemonConfig(t *testing.T) {
	base := []byte(`{"deprecated-key-path": "/var/lib/docker/key.json"}`)
	out, dropped, err := mergeDaemonConfig(base,
		`{"labels": ["a=b"], "hosts": ["tcp://0.0.0.0:1"], "deprecated-key-path": "/x"}`)
	if err != nil {
		t.Fatal(err)
	}
	var m map[string]any
	json.Unmarshal(out, &m)
	if m["deprecated-key-path"] != "/var/lib/docker/key.json" || m["hosts"] != nil ||
		!reflect.DeepEqual(m["labels"], []any{"a=b"}) {
		t.Errorf("merged %s", out)
	}
	if !reflect.DeepEqual(dropped, []string{"deprecated-key-path", "hosts"}) {
		t.Errorf("dropped %v", dropped)
	}
	for _, bad := range []string{`[1]`, `{`, `"x"`, `null`} {
		if _, _, err := mergeDaemonConfig(base, bad); err == nil {
			t.Errorf("docker.json %s merged", bad)
		}
	}
	if out, _, err := mergeDaemonConfig(base, ""); err != nil || len(out) == 0 {
		t.Errorf("empty docker.json: %s, %v", out, err)
	}
}

func TestWantedForwards(t *testing.T) {
	cs := []Container{
		{State: "running", Ports: []Port{
			{IP: "0.0.0.0", PrivatePort: 80, PublicPort: 8080, Type: "tcp"},
			{IP: "::", PrivatePort: 80, PublicPort: 8080, Type: "tcp"},
			{IP: "0.0.0.0", PrivatePort: 53, PublicPort: 5353, Type: "udp"},
			{IP: "127.0.0.1", PrivatePort: 81, PublicPort: 8081, Type: "tcp"},
			{PrivatePort: 82, Type: "tcp"},
		}},
		{State: "exited", Ports: []Port{{IP: "0.0.0.0", PrivatePort: 1, PublicPort: 9999, Type: "tcp"}}},
	}
	want := map[string]string{
		"tcp:127.0.0.1:8080": "tcp:8080", "tcp:[::1]:8080": "tcp:8080",
		"udp:127.0.0.1:5353": "udp:5353", "udp:[::1]:5353": "udp:5353",
	}
	if got := wantedForwards(cs); !reflect.DeepEqual(got, want) {
		t.Errorf("got %v", got)
	}
}

func TestZoneAndHostPaths(t *testing.T) {
	for in, want := range map[string]string{
		"/usr/share/zoneinfo/Europe/Paris": "Europe/Paris", "Asia/Tokyo": "Asia/Tokyo",
		"/var/db/timezone/zoneinfo/UTC": "UTC", "../x/zoneinfo/../../etc/passwd": "",
		"/etc/passwd": "",
	} {
		got, err := zoneName(in)
		if (err != nil) != (want == "") || got != want {
			t.Errorf("zoneName(%q) = %q, %v", in, got, err)
		}
	}
	if p := hostPaths("/root"); p[len(p)-1] != "/root" {
		t.Errorf("hostPaths(/root) = %v", p)
	}
	for _, home := range []string{"/home/u", "/", "/usr/x", "/etc", "relative", "/a b"} {
		if p := hostPaths(home); len(p) != len(sharedPaths) {
			t.Errorf("hostPaths(%q) = %v", home, p)
		}
	}
}

// The events each entry raises, by what the guest finds at the path: a local change's events,
// in the order it would have given them.
func TestPlan(t *testing.T) {
	file := Found{Exists: true, Regular: true}
	dir := Found{Exists: true}
	gone := Found{}
	self := func(m uint32) Raise { return Raise{Mask: m} }
	entry := func(m uint32) Raise { return Raise{Mask: m, Entry: true} }
	for _, c := range []struct {
		name  string
		flags uint32
		at    Found
		want  []Raise
	}{
		{"a write", 0x02, file, []Raise{self(evModify), self(evCloseWrite)}},
		{"a new file with its first write", 0x03, file,
			[]Raise{entry(evCreate), self(evModify), self(evCloseWrite)}},
		{"a new empty file", 0x01, file, []Raise{entry(evCreate)}},
		{"a new folder", 0x01, dir, []Raise{entry(evCreate)}},
		{"a change of mode or times", 0x04, file, []Raise{self(evAttrib)}},
		{"a folder's mode", 0x04, dir, []Raise{self(evAttrib)}},
		{"a folder is not written", 0x02, dir, nil},
		{"moved here", 0x20, file, []Raise{entry(evMovedTo)}},
		{"moved here and written", 0x22, file,
			[]Raise{entry(evMovedTo), self(evModify), self(evCloseWrite)}},
		{"moved away", 0x20, gone, []Raise{entry(evMovedFrom)}},
		{"a save's temporary file, gone again", 0x23, gone, []Raise{entry(evMovedFrom)}},
		{"removed", 0x08, gone, []Raise{entry(evDelete)}},
		{"removed with its metadata", 0x0c, gone, []Raise{entry(evDelete)}},
		{"removed and made again", 0x0b, file,
			[]Raise{entry(evDelete), entry(evCreate), self(evModify), self(evCloseWrite)}},
		{"written, then gone before the guest looked", 0x02, gone, nil},
		{"made and gone before the guest looked", 0x01, gone, nil},
		{"a directory change names no file", 0x10, dir, nil},
		{"the directory bit is not a change", 0x12, file, []Raise{self(evModify), self(evCloseWrite)}},
	} {
		if got := plan(c.flags, c.at); !reflect.DeepEqual(got, c.want) {
			t.Errorf("%s: plan(%#x, %+v) = %v, want %v", c.name, c.flags, c.at, got, c.want)
		}
	}
}

type recorded struct {
	path string
	r    Raise
}

type fakeRaiser struct {
	files map[string]Found
	looks []string
	got   []recorded
	err   error
}

func (f *fakeRaiser) Look(p string) Found {
	f.looks = append(f.looks, p)
	return f.files[p]
}

func (f *fakeRaiser) Raise(p string, r Raise) error {
	f.got = append(f.got, recorded{p, r})
	return f.err
}

// Apply raises each entry's events in the batch's order, and nothing for paths outside the
// share, paths in another form, or the whole-disk stream's folder entries.
func TestApply(t *testing.T) {
	f := &fakeRaiser{files: map[string]Found{
		"/mnt/mac/h/a": {Exists: true, Regular: true},
		"/mnt/mac/h":   {Exists: true},
	}}
	a := NewApplier(f)
	a.Apply([]FileEvent{
		{0x02, "/mnt/mac/h/a"},
		{0x10, "/mnt/mac/h"},
		{0x02, "/etc/passwd"},
		{0x02, "/mnt/mac/h/../a"},
		{0x08, "/mnt/mac/h/b"},
	})
	want := []recorded{
		{"/mnt/mac/h/a", Raise{Mask: evModify}},
		{"/mnt/mac/h/a", Raise{Mask: evCloseWrite}},
		{"/mnt/mac/h/b", Raise{Mask: evDelete, Entry: true}},
	}
	if !reflect.DeepEqual(f.got, want) {
		t.Errorf("raised %v, want %v", f.got, want)
	}
	if !reflect.DeepEqual(f.looks, []string{"/mnt/mac/h/a", "/mnt/mac/h/b"}) {
		t.Errorf("looked at %v", f.looks)
	}
	// A failing raise does not stop the batch.
	f.err, f.got = syscall.EPERM, nil
	a.Apply([]FileEvent{{0x04, "/mnt/mac/h/a"}, {0x01, "/mnt/mac/h/a"}})
	if len(f.got) != 2 {
		t.Errorf("raised %v after a failure", f.got)
	}
	// Without the module nothing is raised.
	NewApplier(nil).Apply([]FileEvent{{0x02, "/mnt/mac/h/a"}})
}

func TestHostIP4(t *testing.T) {
	for _, c := range []struct {
		subnet, gateway, want string
	}{
		{"10.251.81.0/24", "10.251.81.1", "10.251.81.0"},
		{"172.18.0.0/16", "172.18.0.1", "172.18.0.0"},
		{"172.18.0.0/16", "172.18.0.0", "172.18.255.254"},
		{"192.168.7.0/30", "192.168.7.0", "192.168.7.2"},
		{"192.168.7.4/31", "192.168.7.4", ""},
		{"fd00::/64", "", ""},
	} {
		p := netip.MustParsePrefix(c.subnet)
		g, _ := netip.ParseAddr(c.gateway)
		got, ok := hostIP4(p, g)
		if c.want == "" {
			if ok {
				t.Errorf("hostIP4(%s, %s) = %s, want none", c.subnet, c.gateway, got)
			}
			continue
		}
		if !ok || got.String() != c.want {
			t.Errorf("hostIP4(%s, %s) = %s %v, want %s", c.subnet, c.gateway, got, ok, c.want)
		}
	}
}

func TestHostIP6(t *testing.T) {
	// The same address as the service's: all host bits set, one off the last byte.
	for _, c := range []struct {
		subnet, want string
	}{
		{"fd00:1::/64", "fd00:1::ffff:ffff:ffff:fffe"},
		{"fd77:5:6:7::/64", "fd77:5:6:7:ffff:ffff:ffff:fffe"},
		{"fd77:5:6:7:8::/64", "fd77:5:6:7:ffff:ffff:ffff:fffe"}, // written unmasked
		{"fd77:5::/48", "fd77:5:0:ffff:ffff:ffff:ffff:fffe"},
		{"2001:db8::/120", "2001:db8::fe"},
		{"2001:db8::/126", "2001:db8::2"},
		{"2001:db8::/127", ""},
		{"2001:db8::1/128", ""},
		{"10.251.81.0/24", ""},
	} {
		got, ok := hostIP6(netip.MustParsePrefix(c.subnet))
		if c.want == "" {
			if ok {
				t.Errorf("hostIP6(%s) = %s, want none", c.subnet, got)
			}
			continue
		}
		if !ok || got.String() != c.want {
			t.Errorf("hostIP6(%s) = %s %v, want %s", c.subnet, got, ok, c.want)
		}
	}
	if _, ok := hostIP6(netip.Prefix{}); ok {
		t.Errorf("hostIP6 of no subnet gave an address")
	}
}

func TestVlanSteps(t *testing.T) {
	v4 := DockerBridgeConfig{
		IP4Subnet:          netip.MustParsePrefix("10.251.81.0/24"),
		IP4Gateway:         netip.MustParseAddr("10.251.81.1"),
		GuestInterfaceName: "br-0123456789ab",
	}
	v6 := DockerBridgeConfig{
		IP6Subnet:          netip.MustParsePrefix("fd77:5:6:7::/64"),
		GuestInterfaceName: "br-0123456789ab",
	}
	both := v4
	both.IP6Subnet = v6.IP6Subnet
	const (
		link     = "ip link add tamsvl3 link eth2 address da:9b:d0:54:e2:83 type macvlan mode private"
		up       = "ip link set tamsvl3 up"
		proxyARP = "=sysctl net/ipv4/conf/br-0123456789ab/proxy_arp 1"
		neigh4   = "ip neigh replace 10.251.81.0 lladdr da:9b:d0:54:e2:03 dev tamsvl3 nud permanent"
		route4   = "ip route replace 10.251.81.0/32 dev tamsvl3"
		fwd4     = "iptables -w -I FORWARD -i tamsvl3 -o br-0123456789ab -j ACCEPT"
		ipv6On   = "=sysctl net/ipv6/conf/tamsvl3/disable_ipv6 0"
		forward6 = "=sysctl net/ipv6/conf/all/forwarding 1"
		proxyNDP = "=sysctl net/ipv6/conf/br-0123456789ab/proxy_ndp 1"
		neigh6   = "ip -6 neigh replace fd77:5:6:7:ffff:ffff:ffff:fffe lladdr da:9b:d0:54:e2:03 dev tamsvl3 nud permanent"
		route6   = "ip -6 route replace fd77:5:6:7:ffff:ffff:ffff:fffe/128 dev tamsvl3"
		proxy6   = "ip -6 neigh replace proxy fd77:5:6:7:ffff:ffff:ffff:fffe dev br-0123456789ab"
		fwd6     = "ip6tables -w -I FORWARD -i tamsvl3 -o br-0123456789ab -j ACCEPT"
		del4     = "iptables -w -D FORWARD -i tamsvl3 -o br-0123456789ab -j ACCEPT"
		del6     = "ip6tables -w -D FORWARD -i tamsvl3 -o br-0123456789ab -j ACCEPT"
		delProxy = "ip -6 neigh del proxy fd77:5:6:7:ffff:ffff:ffff:fffe dev br-0123456789ab"
		delLink  = "ip link del tamsvl3"
	)
	join := func(steps [][]string) []string {
		var out []string
		for _, s := range steps {
			out = append(out, strings.Join(s, " "))
		}
		return out
	}
	for _, c := range []struct {
		what  string
		cfg   DockerBridgeConfig
		up    []string // in this order (other steps may come between)
		notUp []string
		down  []string // exactly
	}{
		{"IPv4 only", v4, []string{link, proxyARP, up, neigh4, route4, fwd4},
			[]string{ipv6On, forward6, neigh6, proxy6, fwd6}, []string{del4, delLink}},
		{"IPv6 only", v6, []string{link, ipv6On, forward6, proxyNDP, up, neigh6, route6, proxy6, fwd6},
			[]string{proxyARP, neigh4, route4, fwd4}, []string{del6, delProxy, delLink}},
		{"both", both,
			[]string{link, proxyARP, ipv6On, proxyNDP, up, neigh4, route4, fwd4, neigh6, route6, proxy6, fwd6},
			nil, []string{del4, del6, delProxy, delLink}},
	} {
		steps, err := vlanSteps("eth2", 3, c.cfg, true)
		if err != nil {
			t.Errorf("%s: %v", c.what, err)
			continue
		}
		got := join(steps)
		next := 0
		for _, want := range c.up {
			i := next
			for i < len(got) && got[i] != want {
				i++
			}
			if i == len(got) {
				t.Errorf("%s: steps lack %q after step %d:\n%s", c.what, want, next, strings.Join(got, "\n"))
				break
			}
			next = i + 1
		}
		for _, bad := range c.notUp {
			for _, g := range got {
				if g == bad {
					t.Errorf("%s: step %q", c.what, bad)
				}
			}
		}
		down, err := vlanSteps("eth2", 3, c.cfg, false)
		if err != nil || !reflect.DeepEqual(join(down), c.down) {
			t.Errorf("%s: down steps %q %v, want %q", c.what, join(down), err, c.down)
		}
	}
	for _, c := range []struct {
		what  string
		index int
		name  string
		cfg   DockerBridgeConfig
	}{
		{"a slot past the router's", 8, "br-x", v4},
		{"a negative slot", -1, "br-x", both},
		{"a name with a slash", 0, "../x", v6},
		{"a long name", 0, "br-0123456789abcdef", v4},
		{"no name", 0, "", v6},
		{"no subnet", 0, "br-x", DockerBridgeConfig{}},
		{"an IPv6 subnet without a host address", 0, "br-x",
			DockerBridgeConfig{IP6Subnet: netip.MustParsePrefix("fd77::1/128")}},
		{"an IPv4 subnet without a host address", 0, "br-x", DockerBridgeConfig{
			IP4Subnet: netip.MustParsePrefix("10.0.0.4/31"), IP4Gateway: netip.MustParseAddr("10.0.0.4")}},
	} {
		c2 := c.cfg
		c2.GuestInterfaceName = c.name
		if steps, err := vlanSteps("eth2", c.index, c2, true); err == nil {
			t.Errorf("%s: accepted: %q", c.what, join(steps))
		}
	}
}

func TestStaleForwards(t *testing.T) {
	listing := `-P FORWARD DROP
-A FORWARD -j DOCKER-USER
-A FORWARD -i tamsvl0 -o br-0123456789ab -j ACCEPT
-A FORWARD -i docker0 -o docker0 -j ACCEPT
-A FORWARD -i tamsvl7 -o br-fedcba987654 -j ACCEPT
-A FORWARD -i tamsvl1 -o br-1 -j DROP
-A DOCKER -i tamsvl2 -o br-2 -j ACCEPT
`
	want := [][]string{
		{"FORWARD", "-i", "tamsvl0", "-o", "br-0123456789ab", "-j", "ACCEPT"},
		{"FORWARD", "-i", "tamsvl7", "-o", "br-fedcba987654", "-j", "ACCEPT"},
	}
	if got := staleForwards(listing); !reflect.DeepEqual(got, want) {
		t.Errorf("staleForwards = %q, want %q", got, want)
	}
}

func TestParseBridgeGateway(t *testing.T) {
	net := func(subnet, gateway string) Network {
		var n Network
		n.Name, n.Id, n.Driver = "tnet", "0123456789abcdef", "bridge"
		n.IPAM.Config = []struct{ Subnet, Gateway string }{{subnet, gateway}}
		return n
	}
	for _, c := range []struct {
		what, subnet, gateway, want string
	}{
		{"the listed gateway", "10.251.81.0/24", "10.251.81.254", "10.251.81.254"},
		{"none listed: the subnet's first address", "10.251.81.0/24", "", "10.251.81.1"},
		{"an unmasked subnet", "172.20.3.7/16", "", "172.20.0.1"},
	} {
		cfg, _, ok := parseBridge(net(c.subnet, c.gateway))
		if !ok || cfg.IP4Gateway.String() != c.want || cfg.GuestInterfaceName != "br-0123456789ab" {
			t.Errorf("%s: %+v %v, want gateway %s", c.what, cfg, ok, c.want)
		}
	}
}

func TestParseBridgeIPv6(t *testing.T) {
	type sub = struct{ Subnet, Gateway string }
	for _, c := range []struct {
		what         string
		subnets      []sub
		want4, want6 string
		wantLeft     string
		wantBridged  bool
	}{
		{"IPv4 and a /64", []sub{{"10.251.86.0/24", "10.251.86.1"}, {"fd77:5:6:7::/64", "fd77:5:6:7::1"}},
			"10.251.86.0/24", "fd77:5:6:7::/64", "", true},
		{"IPv6 listed first", []sub{{"fd77:5:6:7::/64", ""}, {"10.251.86.0/24", ""}},
			"10.251.86.0/24", "fd77:5:6:7::/64", "", true},
		{"a /80, written unmasked", []sub{{"10.251.86.0/24", ""}, {"fd77:5:6:7:8:9::5/80", ""}},
			"10.251.86.0/24", "fd77:5:6:7:8::/80", "", true},
		{"IPv6 only", []sub{{"fd77:5:6:7::/64", ""}}, "", "fd77:5:6:7::/64", "", true},
		{"a /48: left off", []sub{{"10.251.86.0/24", ""}, {"fd77:5::/48", ""}},
			"10.251.86.0/24", "", "fd77:5::/48", true},
		{"a /48 alone: no bridge", []sub{{"fd77:5::/48", ""}}, "", "", "fd77:5::/48", false},
		{"the first IPv6 subnet counts", []sub{{"fd77:5::/48", ""}, {"fd77:6:6:6::/64", ""}},
			"", "", "fd77:5::/48", false},
		{"an unreadable subnet", []sub{{"fd77:5:6:7::/640", ""}, {"10.251.86.0/24", ""}},
			"10.251.86.0/24", "", "", true},
	} {
		var n Network
		n.Name, n.Id, n.Driver = "tnet6", "0123456789abcdef", "bridge"
		n.IPAM.Config = c.subnets
		cfg, left, ok := parseBridge(n)
		str := func(p netip.Prefix) string {
			if !p.IsValid() {
				return ""
			}
			return p.String()
		}
		if ok != c.wantBridged || str(cfg.IP4Subnet) != c.want4 || str(cfg.IP6Subnet) != c.want6 ||
			str(left) != c.wantLeft {
			t.Errorf("%s: %+v left %s bridged %v, want %s %s left %q bridged %v", c.what, cfg, left,
				ok, c.want4, c.want6, c.wantLeft, c.wantBridged)
		}
	}
}
