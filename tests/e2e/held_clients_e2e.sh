#!/bin/bash
# held_clients_e2e.sh BUILD_DIR GUEST_DIR: a published port that local programs fill does not take
# the guest's network. The service (BUILD_DIR/bin/vodu) boots the Debian guest of GUEST_DIR under
# QEMU; a container publishes 127.0.0.1:8080 (busybox httpd), a second one 8081; two client
# processes (each below the hard descriptor limit, together above the service's) then hold 30,000
# connections to 8080 while
#   - 8081 answers,
#   - a container fetches 8 MiB from a server on the host's loopback (the guest's outbound
#     connections, as a docker pull makes them) and gets them whole,
#   - the engine answers through docker.sock,
#   - the service warns once that the forward of 8080 is at its connection limit;
# and when the clients let go, 8080 answers again.
#
# The service runs in a network namespace of the test's own with only loopback (the clients and
# the web server too), so nothing the guest dials can leave this machine. Exit 77 (skip) without
# root, QEMU, the docker client, curl, python3 or busybox-static.
set -euo pipefail
private_ssh=$(cd "$(dirname "$0")" && pwd)/lib/private_ssh.sh
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for t in docker curl python3 sha256sum; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ -e /bin/busybox ] || skip "busybox-static is not installed"

clients=30000
work=$(mktemp -d /tmp/tams-held.XXXXXX)
ns=tamsheld$$
pid=
web=
held=
cleanup() {
  set +e
  [ -n "$held" ] && kill $held 2>/dev/null
  [ -n "$web" ] && kill "$web" 2>/dev/null
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    timeout 60 docker rm -f held1 held2 >/dev/null 2>&1
    kill -INT "$pid"; sleep 2; kill -INT "$pid" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    kill -KILL "$pid" 2>/dev/null
  fi
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  [ "${passed:-}" = 1 ] || cp "$work/vodu.log" "$build/Testing/held_clients_e2e-vodu.log" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -30 "$work/vodu.log"; exit 1; }
inns() { ip netns exec "$ns" "$@"; }
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}'; }
ip netns add "$ns"
ip -n "$ns" link set lo up
# Room for 30,000 clients of one address and port (the namespace's own setting).
inns sysctl -qw net.ipv4.ip_local_port_range="1024 65535"

home=$work/home
assets=$work/Resources/assets/release/amd64
mkdir -p "$home" "$assets" "$work/bin"
cp "$build/bin/vodu" "$work/bin/vodu"
for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
  ln -s "$guest/$f" "$assets/$f"
done
run=$home/.tamsider/run
export DOCKER_HOST=unix://$run/docker.sock
# TMPDIR of its own too: the service's lock lives there.
mkdir -p "$work/tmp"
# (root's ~/.ssh is the test's own: the service writes the alias's Include there)
HOME=$home TMPDIR=$work/tmp ip netns exec "$ns" "$private_ssh" "$work/ssh" "$work/bin/vodu" \
  >>"$work/vodu.log" 2>&1 &
pid=$!
began=$SECONDS
until timeout 5 docker version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; do
  kill -0 "$pid" 2>/dev/null || fail "the service ended"
  [ $((SECONDS - began)) -lt 420 ] || fail "the engine did not answer through docker.sock"
  sleep 1
done
echo "engine up after $((SECONDS - began)) s"
grep -m1 "descriptor account" "$work/vodu.log" || true

# The containers' image: busybox (httpd, nc, sha256sum) and a web page.
img=$work/img
mkdir -p "$img/bin" "$img/www"
cp /bin/busybox "$img/bin/"
for c in sh echo cat sleep httpd nc timeout sha256sum; do ln -s busybox "$img/bin/$c"; done
echo "hello from the guest" >"$img/www/index.html"
tar -C "$img" -c . | timeout 120 docker import - tams-held:local >/dev/null
d() { timeout -k 3 120 docker "$@"; }

# The host's server on loopback (8900), which the guest reaches at the host NAT address: it
# sends 8 MiB to every connection and closes it (busybox-static's wget cannot run in the bare
# image, its nc can).
mkdir -p "$work/srv"
head -c 8M /dev/urandom >"$work/srv/blob"
want=$(sha256sum <"$work/srv/blob" | cut -d' ' -f1)
cat >"$work/blob.py" <<'EOF'
import socket, sys, threading
data = open(sys.argv[1], "rb").read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8900))
s.listen(64)
def serve(c):
    with c:
        c.sendall(data)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
inns python3 "$work/blob.py" "$work/srv/blob" >"$work/web.log" 2>&1 &
web=$!
fetch() {  # the guest's outbound path: the blob whole, within 60 s
  local got
  got=$(d run --rm tams-held:local sh -c \
    'timeout 60 nc 198.19.248.254 8900 </dev/null | sha256sum' 2>&1 | cut -d' ' -f1)
  [ "$got" = "$want" ] || fail "$1: the container's fetch from the host gave '$got'"
}
answers() {  # PORT TRIES: 127.0.0.1:PORT serves the page within 2 s in one of TRIES tries
  for _ in $(seq 1 "$2"); do
    inns curl -s --max-time 2 "http://127.0.0.1:$1/" | grep -q "hello from the guest" && return 0
    sleep 0.5
  done
  return 1
}

d run -d --name held1 -p 8080:80 tams-held:local httpd -f -p 80 -h /www >/dev/null
d run -d --name held2 -p 8081:80 tams-held:local httpd -f -p 80 -h /www >/dev/null
answers 8080 120 || fail "127.0.0.1:8080 does not answer"
answers 8081 120 || fail "127.0.0.1:8081 does not answer"
t0=$(date +%s.%N)
fetch "before the clients"
echo "both ports answer; the container fetched 8 MiB from the host in $(elapsed "$t0") s"

# The clients: a process opens its share of the connections and holds each until its standard
# input ends.
cat >"$work/held.py" <<'EOF'
import errno, select, socket, sys, time
n, port = int(sys.argv[1]), int(sys.argv[2])
socks, refused = [], 0
for _ in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    e = s.connect_ex(("127.0.0.1", port))
    if e in (0, errno.EINPROGRESS):
        socks.append(s)
    else:
        refused += 1
        s.close()
# Connected: the kernel finished the handshake (the service accepted, or its backlog holds it).
ep = select.epoll()
for s in socks:
    ep.register(s.fileno(), select.EPOLLOUT)
connected, end = set(), time.time() + 20
while len(connected) < len(socks) and time.time() < end:
    for fd, ev in ep.poll(1.0):
        connected.add(fd)
        ep.unregister(fd)
print("held %d connecting %d refused %d" % (len(connected), len(socks) - len(connected), refused),
      flush=True)
sys.stdin.read()
for s in socks:
    s.close()
print("released", flush=True)
EOF
# Two processes of 15,000 each: no process here may hold more than the hard limit (20,000), and
# root lacks the capability to raise it.
mkfifo "$work/held.in"
held=
for part in 1 2; do
  inns python3 "$work/held.py" $((clients / 2)) 8080 <"$work/held.in" >"$work/held.$part" 2>&1 &
  held="$held $!"
done
exec 7>"$work/held.in"
for _ in $(seq 1 60); do
  [ "$(cat "$work"/held.[12] | grep -c '^held')" = 2 ] && break
  for h in $held; do
    kill -0 "$h" 2>/dev/null || fail "a client process ended: $(cat "$work"/held.[12])"
  done
  sleep 1
done
[ "$(cat "$work"/held.[12] | grep -c '^held')" = 2 ] ||
  fail "the clients did not report: $(cat "$work"/held.[12])"
cat "$work"/held.[12] | awk '/^held/ {h += $2; c += $4; r += $6}
  END {printf "%d clients: %d connected, %d still connecting, %d refused\n", h + c + r, h, c, r}'
sleep 2

# While they hold: the second port, the guest's outbound path, the engine.
t0=$(date +%s.%N)
answers 8081 5 || fail "127.0.0.1:8081 does not answer while 8080 is held"
echo "8081 answers while 8080 is held ($(elapsed "$t0") s)"
t0=$(date +%s.%N)
fetch "while 8080 is held"
echo "the container fetched 8 MiB from the host while 8080 is held ($(elapsed "$t0") s)"
t0=$(date +%s.%N)
d ps --format '{{.Names}}' | grep -q held2 || fail "docker ps while 8080 is held"
echo "the engine answers while 8080 is held ($(elapsed "$t0") s)"
kill -0 "$pid" 2>/dev/null || fail "the service ended under the clients"
grep -m1 "host forward at its connection limit" "$work/vodu.log" ||
  fail "no warning of the full forward"
echo "descriptors of the service: $(ls /proc/"$pid"/fd | wc -l) of $(awk '/open files/ {print $4}' /proc/"$pid"/limits)"

# They let go: 8080 answers again.
exec 7>&-
for _ in $(seq 1 60); do
  [ "$(cat "$work"/held.[12] | grep -c released)" = 2 ] && break
  sleep 1
done
[ "$(cat "$work"/held.[12] | grep -c released)" = 2 ] || fail "the clients did not let go"
for h in $held; do wait "$h" || true; done
held=
t0=$(date +%s.%N)
answers 8080 120 || fail "127.0.0.1:8080 does not answer after the clients let go"
echo "8080 answers again $(elapsed "$t0") s after the clients let go"
answers 8081 5 || fail "127.0.0.1:8081 does not answer after the clients let go"
d rm -f held1 held2 >/dev/null
passed=1
echo "PASS"
