#!/bin/bash
# host_bridges_e2e.sh BUILD_DIR GUEST_DIR: the host on the guest's networks, end to end. The
# service (BUILD_DIR/bin/vodu, as root, so it makes its TAPs itself) boots the Debian guest of
# GUEST_DIR under QEMU, and from the host:
#   - the machine bridge: the guest's 198.19.249.2 and fd07:b51a:cc66::2 answer ping over it, and
#     so do a Debian machine's own addresses (IPv4, and IPv6 on the bridge's /64);
#   - two Docker networks: a container on each answers curl and ping by its address, through the
#     network's VLAN bridge (the host's interface with the host's address on it and its route);
#   - a network whose subnet a route of the host covers is left off, with one log line;
#   - a removed network's route disappears from the host, the other network still answers;
#   - a Docker network with IPv6 (fd77:5:6:7::/64): its container answers curl -6 and ping -6 by
#     its IPv6 address (and curl by its IPv4 one), and both of its routes leave at network rm.
#
# Everything runs in a network namespace of the test's own with only loopback (the service's TAPs
# appear there and every ping and curl runs there, so nothing leaves this machine), and in a mount
# namespace where the account's home /root is a folder of the test's own. Exit 77 (skip) without
# root, /dev/net/tun, QEMU or the peers.
set -euo pipefail
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network and mount namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for c in docker curl ping lslocks nsenter; do
  command -v "$c" >/dev/null || skip "$c is not installed"
done
[ -e /bin/busybox ] || skip "busybox-static is not installed"
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ "$(getent passwd 0 | cut -d: -f6)" = /root ] || skip "root's home is not /root"

. "$(dirname "$0")/lib/service.sh"
e2e_service tams-bridges-e2e tamsbr host_bridges_e2e
pwhome=$work/pwhome
mkdir -p "$pwhome"
log=$home/.tamsider/log/vodu.log
inside() { e2e_inside "$home" "$pwhome" "$@"; }
t() { local c=$1; shift; inside "$work/bin/$c" "$@"; }
inns() { ip netns exec "$ns" "$@"; }
export DOCKER_HOST=unix://$home/.tamsider/run/docker.sock
d() { timeout -k 3 120 docker "$@"; }
fail() { echo "FAIL: $*"; tail -40 "$log" 2>/dev/null; exit 1; }
pings() { inns ping -c 1 -W 5 "$@" >/dev/null 2>&1 || inns ping -c 2 -W 10 "$@" >/dev/null 2>&1; }
# until_ok SECONDS WHAT CMD...: CMD succeeds within the time, else the test fails saying WHAT.
until_ok() {
  local limit=$1 what=$2 began=$SECONDS
  shift 2
  until "$@"; do
    [ $((SECONDS - began)) -lt "$limit" ] || fail "$what (after $limit s)"
    sleep 2
  done
}

# A route of the host's own that a Docker network's subnet collides with.
inns ip link add tamsx0 type veth peer name tamsx1
inns ip addr add 10.251.83.1/24 dev tamsx0
inns ip link set tamsx1 up
inns ip link set tamsx0 up

began=$SECONDS
t tams start >/dev/null 2>&1 || echo "note: tams start ended before the guest was up"
until t tams status >/dev/null 2>&1 && d version >/dev/null 2>&1; do
  [ -n "$(holder)" ] || fail "the service ended while starting"
  [ $((SECONDS - began)) -lt 420 ] || fail "the service did not answer within 420 s"
  sleep 2
done
echo "running after $((SECONDS - began)) s"

# The machine bridge: the host's address on it, the guest behind it.
until_ok 120 "no host address 198.19.249.3 on the machine bridge: $(inns ip -4 -o addr)" \
  sh -c "ip netns exec $ns ip -4 -o addr | grep -q ' 198\\.19\\.249\\.3/24 '"
until_ok 120 "the guest's 198.19.249.2 does not answer over the machine bridge" pings 198.19.249.2
inns ip -6 -o addr | grep -q ' fd07:b51a:cc66:0:a617:db5e:ab7:e9f1/64 ' ||
  fail "no host IPv6 address on the machine bridge: $(inns ip -6 -o addr)"
until_ok 60 "the guest's fd07:b51a:cc66::2 does not answer ping -6 over the machine bridge" \
  pings -6 fd07:b51a:cc66::2
echo "machine bridge: the host is 198.19.249.3 and fd07:b51a:cc66:0:a617:db5e:ab7:e9f1, the" \
  "guest's 198.19.249.2 and fd07:b51a:cc66::2 answer ping"

# The containers' image: busybox with a web page.
img=$work/img
mkdir -p "$img/bin" "$img/tmp"
cp /bin/busybox "$img/bin/"
for c in sh httpd sleep; do ln -s busybox "$img/bin/$c"; done
tar -C "$img" -c . | timeout 300 docker import - tams-bridges:local >/dev/null
for n in 1 2 3; do
  d network create --subnet "10.251.8$n.0/24" "tnet$n" >/dev/null || fail "network tnet$n"
done
for n in 1 2; do
  d run -d --name "web$n" --network "tnet$n" tams-bridges:local \
    sh -c "echo 'served on tnet$n' > /tmp/index.html && exec httpd -f -p 80 -h /tmp" >/dev/null ||
    fail "web$n"
done
addr() { d inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$1"; }
a1=$(addr web1)
a2=$(addr web2)
[[ "$a1" == 10.251.81.* && "$a2" == 10.251.82.* ]] || fail "the containers' addresses: $a1 $a2"
for n in 1 2; do
  until_ok 120 "no route of tnet$n on the host: $(inns ip route)" \
    sh -c "ip netns exec $ns ip route | grep -q '^10\\.251\\.8$n\\.0/24 dev tams'"
done
for n in 1 2; do
  a=$(addr "web$n")
  until_ok 120 "curl http://$a/ from the host" \
    sh -c "ip netns exec $ns curl -sS --max-time 10 http://$a/ | grep -qx 'served on tnet$n'"
  pings "$a" || fail "web$n ($a) does not answer ping from the host"
done
echo "containers: web1 $a1 and web2 $a2 answer curl and ping from the host, each on its" \
  "network's VLAN bridge: $(inns ip route | grep '^10\.251\.8[12]\.' | tr '\n' ';')"

# The network whose subnet the host routes already: left off, one log line.
until_ok 60 "no line about tnet3's subnet in the log" grep -q 'conflict with existing route' "$log"
[ "$(grep -c 'conflict with existing route' "$log")" = 1 ] ||
  fail "the collision was said more than once: $(grep 'conflict with existing route' "$log")"
[ "$(inns ip route | grep -c '^10\.251\.83\.0/24')" = 1 ] ||
  fail "a second route for tnet3's subnet: $(inns ip route)"
echo "tnet3 (10.251.83.0/24, a route of the host's): left off: $(grep 'conflict with existing route' "$log" | tail -1 | cut -c1-160)"

# A removed network: its route goes, the other one stays.
d rm -f web2 >/dev/null
d network rm tnet2 >/dev/null || fail "network rm tnet2"
until_ok 60 "tnet2's route stayed on the host: $(inns ip route)" \
  sh -c "! ip netns exec $ns ip route | grep -q '^10\\.251\\.82\\.'"
inns curl -sS --max-time 10 "http://$a1/" | grep -qx 'served on tnet1' ||
  fail "web1 does not answer after tnet2 went"
echo "tnet2 removed: its route left the host; web1 still answers"

# A network with IPv6: the host has its address and route in both families, and the container
# answers by either address.
d network create --ipv6 --subnet 10.251.86.0/24 --subnet fd77:5:6:7::/64 tnet6 >/dev/null ||
  fail "network tnet6"
d run -d --name web6 --network tnet6 tams-bridges:local \
  sh -c "echo 'served on tnet6' > /tmp/index.html && exec httpd -f -p 80 -h /tmp" >/dev/null ||
  fail "web6"
a6=$(d inspect -f '{{range .NetworkSettings.Networks}}{{.GlobalIPv6Address}}{{end}}' web6)
a64=$(addr web6)
[[ "$a6" == fd77:5:6:7:* && "$a64" == 10.251.86.* ]] || fail "web6's addresses: $a6 $a64"
until_ok 120 "no IPv6 route of tnet6 on the host: $(inns ip -6 route)" \
  sh -c "ip netns exec $ns ip -6 route | grep -q '^fd77:5:6:7::/64 dev tams'"
inns ip -6 -o addr | grep -q ' fd77:5:6:7:ffff:ffff:ffff:fffe/64 ' ||
  fail "no host address fd77:5:6:7:ffff:ffff:ffff:fffe on tnet6's bridge: $(inns ip -6 -o addr)"
until_ok 120 "curl -6 http://[$a6]/ from the host" \
  sh -c "ip netns exec $ns curl -6 -sS --max-time 10 'http://[$a6]/' | grep -qx 'served on tnet6'"
pings -6 "$a6" || fail "web6 ($a6) does not answer ping -6 from the host"
inns curl -sS --max-time 10 "http://$a64/" | grep -qx 'served on tnet6' ||
  fail "web6 does not answer curl on its IPv4 address $a64"
echo "IPv6: web6 $a6 answers curl -6 and ping -6 from the host (and $a64 curl), over" \
  "$(inns ip -6 route | grep '^fd77:5:6:7::/64')"
d rm -f web6 >/dev/null
d network rm tnet6 >/dev/null || fail "network rm tnet6"
until_ok 60 "tnet6's routes stayed on the host: $(inns ip -6 route; inns ip route)" \
  sh -c "! ip netns exec $ns ip -6 route | grep -q '^fd77:5:6:7:' &&
    ! ip netns exec $ns ip route | grep -q '^10\\.251\\.86\\.'"
echo "tnet6 removed: its IPv6 and IPv4 routes left the host"

# A machine: its own addresses answer over the machine bridge, the IPv6 one with the digits of
# the IPv4 one's host number.
t0=$SECONDS
out=$(t tams create debian m1 2>&1) || fail "create debian m1: $out"
m=$(t tams -m m1 ip -4 -o addr show dev eth0 2>&1 | awk '{sub(/\/24$/, "", $4); print $4}')
[[ "$m" =~ ^198\.19\.249\.[0-9]+$ ]] || fail "m1's address: $m"
m6=$(t tams -m m1 ip -6 -o addr show dev eth0 scope global 2>&1 | awk '{print $4}')
[ "$m6" = "fd07:b51a:cc66::${m##*.}/64" ] || fail "m1's IPv6 address beside $m: $m6"
m6=${m6%/64}
until_ok 60 "m1 ($m) does not answer ping from the host" pings "$m"
until_ok 60 "m1 ($m6) does not answer ping -6 from the host" pings -6 "$m6"
mac=$(t tams -m m1 ip -o link show dev eth0 2>&1 |
  awk '{for (i = 1; i < NF; i++) if ($i == "link/ether") print $(i + 1)}')
[[ "$mac" =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]] || fail "m1's MAC address: $mac"
inns ip -6 neigh show "$m6" | grep -q " lladdr $mac " ||
  fail "the host does not reach $m6 at m1's own MAC address $mac: $(inns ip -6 neigh show "$m6")"
echo "machine m1 (made in $((SECONDS - t0)) s): $m and $m6 answer ping from the host"

out=$(t tamsctl stop 2>&1) || fail "tamsctl stop: $out"
passed=1
echo "PASS"
