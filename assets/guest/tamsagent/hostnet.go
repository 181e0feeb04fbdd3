package main

// The guest's end of the host's VLAN bridges. The third network link leads to the service's VLAN
// router, which gives each Docker network that host control accepted a slot (the index that
// AddDockerBridge returns) and a host interface with the host's address on that network. The
// router tells the slots apart by MAC address: on slot i the host is the template's address with
// last byte i, the guest the same with last byte 0x80|i.
//
// So each accepted network gets a macvlan "tamsvl<i>" on the link with the guest's address of
// its slot, the route to the host's address over it (with the host's fixed MAC address, so no ARP
// goes out to every slot), proxy ARP on both sides (the host and the containers each find the
// other behind the guest) and a forward rule that lets the host start connections to the
// network's containers, which the engine's own rules would drop. The guest routes between the
// two; nothing is masqueraded.
//
// A network with an IPv6 subnet gets the same in IPv6: the route to the host's IPv6 address over
// the macvlan with the host's MAC address, a proxy neighbour entry for that address on the
// network's bridge (the containers find the host behind the guest), IPv6 forwarding and the
// forward rule in ip6tables. The host needs nothing of the guest to find the containers: its
// bridge answers the host's neighbour solicitations for the whole subnet with the guest's address
// of the slot.

import (
	"fmt"
	"net"
	"net/netip"
	"os"
	"os/exec"
	"strings"
)

const (
	// The guest's MAC address on the third link, and the VLAN router's address template.
	vlanLinkMAC     = "da:9b:d0:54:e0:03"
	vlanMACTemplate = "da:9b:d0:54:e2:%02x"
	vlanPrefix      = "tamsvl"
	maxVlanSlots    = 8
	// A step that writes a kernel setting (the root has no sysctl tool): key under /proc/sys,
	// value.
	sysctlStep = "=sysctl"
)

// hostIP4 is the host's address on a network of the given subnet and gateway, as the service
// picks it: the subnet's base address, or the last one below its broadcast address where the
// gateway is the base.
func hostIP4(subnet netip.Prefix, gateway netip.Addr) (netip.Addr, bool) {
	if !subnet.IsValid() || !subnet.Addr().Is4() {
		return netip.Addr{}, false
	}
	base := subnet.Masked().Addr()
	if base != gateway {
		return base, true
	}
	b := base.As4()
	host := uint32(b[0])<<24 | uint32(b[1])<<16 | uint32(b[2])<<8 | uint32(b[3])
	bits := subnet.Bits()
	if bits >= 31 {
		return netip.Addr{}, false
	}
	host |= (1 << (32 - bits)) - 1
	host--
	return netip.AddrFrom4([4]byte{byte(host >> 24), byte(host >> 16), byte(host >> 8), byte(host)}), true
}

// hostIP6 is the host's IPv6 address on a network of the given subnet, as the service picks it:
// the last one below the subnet's all-ones address.
func hostIP6(subnet netip.Prefix) (netip.Addr, bool) {
	if !subnet.IsValid() || !subnet.Addr().Is6() || subnet.Addr().Is4In6() || subnet.Bits() > 126 {
		return netip.Addr{}, false
	}
	b := subnet.Masked().Addr().As16()
	for i := subnet.Bits(); i < 128; i++ {
		b[i/8] |= 0x80 >> (i % 8)
	}
	b[15]--
	return netip.AddrFrom16(b), true
}

// vlanSteps are the commands that put a network on slot `index` of `link` (up), or take it off
// (down: only what the guest added beside the macvlan, whose removal takes its routes along).
func vlanSteps(link string, index int, cfg DockerBridgeConfig, up bool) ([][]string, error) {
	if index < 0 || index >= maxVlanSlots {
		return nil, fmt.Errorf("slot %d out of range", index)
	}
	if !validIfName(cfg.GuestInterfaceName) || !validIfName(link) {
		return nil, fmt.Errorf("interface name %q", cfg.GuestInterfaceName)
	}
	dev := fmt.Sprintf("%s%d", vlanPrefix, index)
	br := cfg.GuestInterfaceName
	hostMAC := fmt.Sprintf(vlanMACTemplate, index)
	forward := []string{"FORWARD", "-i", dev, "-o", br, "-j", "ACCEPT"}
	host4, has4 := hostIP4(cfg.IP4Subnet, cfg.IP4Gateway)
	host6, has6 := hostIP6(cfg.IP6Subnet)
	if !up {
		var steps [][]string
		if has4 {
			steps = append(steps, append([]string{"iptables", "-w", "-D"}, forward...))
		}
		if has6 {
			steps = append(steps, append([]string{"ip6tables", "-w", "-D"}, forward...),
				[]string{"ip", "-6", "neigh", "del", "proxy", host6.String(), "dev", br})
		}
		return append(steps, []string{"ip", "link", "del", dev}), nil
	}
	if !has4 && !has6 {
		return nil, fmt.Errorf("no subnet the host has an address on")
	}
	steps := [][]string{
		{"ip", "link", "add", dev, "link", link, "address", fmt.Sprintf(vlanMACTemplate, 0x80|index),
			"type", "macvlan", "mode", "private"},
	}
	if has4 {
		// A reply to the host leaves by the way its request came; ARP is answered only for the
		// host of this slot (every slot hears the host's broadcasts).
		steps = append(steps,
			[]string{sysctlStep, "net/ipv4/conf/" + dev + "/rp_filter", "1"},
			[]string{sysctlStep, "net/ipv4/conf/" + dev + "/arp_filter", "1"},
			[]string{sysctlStep, "net/ipv4/conf/" + dev + "/proxy_arp", "1"},
			[]string{sysctlStep, "net/ipv4/conf/" + br + "/proxy_arp", "1"})
	}
	if has6 {
		// The link under the macvlans carries no IPv6 of its own; the macvlan does. The kernel
		// answers for a proxy entry only on an interface that forwards.
		steps = append(steps,
			[]string{sysctlStep, "net/ipv6/conf/" + dev + "/disable_ipv6", "0"},
			[]string{sysctlStep, "net/ipv6/conf/all/forwarding", "1"},
			[]string{sysctlStep, "net/ipv6/conf/" + br + "/proxy_ndp", "1"})
	}
	steps = append(steps, []string{"ip", "link", "set", dev, "up"})
	if has4 {
		steps = append(steps,
			[]string{"ip", "neigh", "replace", host4.String(), "lladdr", hostMAC, "dev", dev, "nud",
				"permanent"},
			[]string{"ip", "route", "replace", host4.String() + "/32", "dev", dev},
			append([]string{"iptables", "-w", "-I"}, forward...))
	}
	if has6 {
		steps = append(steps,
			[]string{"ip", "-6", "neigh", "replace", host6.String(), "lladdr", hostMAC, "dev", dev,
				"nud", "permanent"},
			[]string{"ip", "-6", "route", "replace", host6.String() + "/128", "dev", dev},
			[]string{"ip", "-6", "neigh", "replace", "proxy", host6.String(), "dev", br},
			append([]string{"ip6tables", "-w", "-I"}, forward...))
	}
	return steps, nil
}

// subnetsText names a network's subnets for a log line.
func subnetsText(cfg DockerBridgeConfig) string {
	var s []string
	for _, p := range []netip.Prefix{cfg.IP4Subnet, cfg.IP6Subnet} {
		if p.IsValid() {
			s = append(s, p.String())
		}
	}
	return strings.Join(s, " ")
}

func validIfName(s string) bool {
	if s == "" || len(s) > 15 || s == "." || s == ".." {
		return false
	}
	return !strings.ContainsAny(s, "/ \t\n:")
}

// vlanLink is the name of the guest's third link, found by its MAC address ("" without it).
func vlanLink() string {
	ifs, err := net.Interfaces()
	if err != nil {
		return ""
	}
	for _, i := range ifs {
		if i.HardwareAddr.String() == vlanLinkMAC {
			return i.Name
		}
	}
	return ""
}

func runSteps(steps [][]string, stopAtError bool) error {
	var first error
	for _, s := range steps {
		var out []byte
		var err error
		if s[0] == sysctlStep {
			err = os.WriteFile("/proc/sys/"+s[1], []byte(s[2]+"\n"), 0644)
		} else {
			out, err = exec.Command(s[0], s[1:]...).CombinedOutput()
		}
		if err != nil {
			e := fmt.Errorf("%s: %v: %s", strings.Join(s, " "), err, strings.TrimSpace(trunc(string(out), 200)))
			if stopAtError {
				return e
			}
			if first == nil {
				first = e
			}
		}
	}
	return first
}

// vlanUp carries a network on its slot; a failure takes off what was made.
func vlanUp(index int, cfg DockerBridgeConfig) error {
	link := vlanLink()
	if link == "" {
		return fmt.Errorf("no link %s", vlanLinkMAC)
	}
	steps, err := vlanSteps(link, index, cfg, true)
	if err != nil {
		return err
	}
	exec.Command("ip", "link", "del", fmt.Sprintf("%s%d", vlanPrefix, index)).Run() // a last run's
	if err := runSteps(steps, true); err != nil {
		vlanDown(index, cfg)
		return err
	}
	return nil
}

// vlanDown takes a network off its slot.
func vlanDown(index int, cfg DockerBridgeConfig) {
	steps, err := vlanSteps(vlanLink(), index, cfg, false)
	if err != nil {
		return
	}
	runSteps(steps, false)
}

// vlanClear removes every slot's interface (the engine ended, or the agent starts afresh).
func vlanClear() {
	ifs, err := net.Interfaces()
	if err != nil {
		return
	}
	for _, i := range ifs {
		if strings.HasPrefix(i.Name, vlanPrefix) {
			exec.Command("ip", "link", "del", i.Name).Run()
		}
	}
	// The forward rules of networks that are gone: the engine removed their bridges (and the
	// proxy entries on them).
	for _, tool := range []string{"iptables", "ip6tables"} {
		out, err := exec.Command(tool, "-w", "-S", "FORWARD").Output()
		if err != nil {
			continue
		}
		for _, f := range staleForwards(string(out)) {
			exec.Command(tool, append([]string{"-w", "-D"}, f...)...).Run()
		}
	}
}

// staleForwards are the rules of `-S FORWARD` output that the slots added (each without "-A").
func staleForwards(listing string) [][]string {
	var rules [][]string
	for _, line := range strings.Split(listing, "\n") {
		f := strings.Fields(line)
		if len(f) == 8 && f[0] == "-A" && f[1] == "FORWARD" && f[2] == "-i" &&
			strings.HasPrefix(f[3], vlanPrefix) && f[4] == "-o" && f[6] == "-j" && f[7] == "ACCEPT" {
			rules = append(rules, f[1:])
		}
	}
	return rules
}
