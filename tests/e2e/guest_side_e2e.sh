#!/bin/bash
# guest_side_e2e.sh BUILD_DIR GUEST_DIR: the guest's side of host control, end to end. The service
# (BUILD_DIR/bin/vodu) boots the Debian guest of GUEST_DIR under QEMU; the docker client on this
# machine drives the guest's engine through the service's docker.sock, and what a user expects of
# a local engine is checked from this machine:
#   - published ports reach the host's loopback: TCP on 127.0.0.1 and ::1, UDP; a stopped container
#     closes its port; a container publishing 100 ports gets 100; a port taken on the host leaves
#     the container running (one log line);
#   - host folders bound into containers (one under /tmp, one under the user's home) are read and
#     written, owned as on the host; inotify in a container sees a host-side write;
#   - the guest's time zone is the host's, a key of the user's docker.json shows in docker info;
#   - the guest's clock is the host's (the service's NTP server);
#   - a registry on the host's loopback whose certificate comes from a test CA in the host's trust
#     store (/usr/local/share/ca-certificates and the system bundle, as update-ca-certificates
#     leaves them) is pushed to and pulled from without insecure-registries;
#   - the docker lists reach the session bus as a UI event, and the desktop application's view
#     model and main window (in Xvfb with openbox) list the container; its port button opens
#     http://localhost:8080 in the desktop's browser.
#
# The service runs in a network namespace of the test's own with only loopback (every curl runs
# there too, so nothing the guest dials can leave this machine), and in a mount namespace of its
# own whose /etc says that this host's zone is Asia/Tokyo. Exit 77 (skip) without root, QEMU or
# the peers.
set -euo pipefail
private_ssh=$(cd "$(dirname "$0")" && pwd)/lib/private_ssh.sh
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for t in docker curl socat inotifywait dbus-daemon dbus-monitor openssl docker-registry; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ -e /bin/busybox ] || skip "busybox-static is not installed"
[ -e /usr/share/zoneinfo/Asia/Tokyo ] || skip "tzdata is not installed"
[ -e /etc/ssl/certs/ca-certificates.crt ] || skip "ca-certificates is not installed"

work=$(mktemp -d /tmp/tams-guestside.XXXXXX)
# A folder under the user's home (the host's passwd record: the home the guest shows).
user_home=$(getent passwd "$(id -un)" | cut -d: -f6)
homedir=$user_home/.tams-guestside.$$
ns=tamsgs$$
pid=
monitor=
registry=
cleanup() {
  set +e
  [ -n "$monitor" ] && kill "$monitor" 2>/dev/null
  [ -n "${probe:-}" ] && kill "$probe" 2>/dev/null
  [ -n "$registry" ] && kill "$registry" 2>/dev/null
  [ -s "$work/bus.pid" ] && kill "$(cat "$work/bus.pid")" 2>/dev/null
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    timeout 60 docker rm -f web udp many taken watch always >/dev/null 2>&1
    kill -INT "$pid"; sleep 2; kill -INT "$pid" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    kill -KILL "$pid" 2>/dev/null
  fi
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  [ "${passed:-}" = 1 ] || cp "$work/vodu.log" "$build/Testing/guest_side_e2e-vodu.log" 2>/dev/null
  rm -rf "$work" "$homedir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -30 "$work/vodu.log"; exit 1; }
inns() { ip netns exec "$ns" "$@"; }
ip netns add "$ns"
ip -n "$ns" link set lo up

home=$work/home
assets=$work/Resources/assets/release/amd64
mkdir -p "$home/.tamsider/config" "$assets" "$work/bin" "$work/etc-upper" "$work/etc-work"
cp "$build/bin/vodu" "$work/bin/vodu"
for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
  ln -s "$guest/$f" "$assets/$f"
done
echo '{"labels": ["tams-e2e=docker-json"]}' > "$home/.tamsider/config/docker.json"
ln -s /usr/share/zoneinfo/Asia/Tokyo "$work/etc-upper/localtime"
# A test CA in the host's trust store, and the registry's certificate from it for the name by
# which the guest reaches the host.
ca=$work/ca
mkdir -p "$ca/local" "$work/etc-upper/ssl/certs"
(cd "$ca" &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca.key -out local/tams-e2e.crt \
    -subj '/CN=Tamsider e2e test CA' -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=keyCertSign,cRLSign &&
  openssl req -newkey rsa:2048 -nodes -keyout registry.key -out registry.csr \
    -subj /CN=host.docker.internal &&
  printf 'subjectAltName=DNS:host.docker.internal\nextendedKeyUsage=serverAuth\n' >ext.cnf &&
  openssl x509 -req -in registry.csr -CA local/tams-e2e.crt -CAkey ca.key -CAcreateserial \
    -days 2 -extfile ext.cnf -out registry.crt) >"$work/openssl.log" 2>&1 ||
  { cat "$work/openssl.log"; exit 1; }
cat /etc/ssl/certs/ca-certificates.crt "$ca/local/tams-e2e.crt" \
  >"$work/etc-upper/ssl/certs/ca-certificates.crt"
run=$home/.tamsider/run
export DOCKER_HOST=unix://$run/docker.sock
# The session bus of the desktop, on a path both namespaces reach.
bus=unix:path=$work/bus
dbus-daemon --session --address="$bus" --fork --print-pid >"$work/bus.pid"
export DBUS_SESSION_BUS_ADDRESS=$bus

# The lock of a service of its own (the machine's user may run one too).
# (root's ~/.ssh is the test's own: the service writes the alias's Include there)
HOME=$home TMPDIR=$work ip netns exec "$ns" "$private_ssh" "$work/ssh" unshare -m sh -c "
  mount --make-rprivate / &&
  mount -t overlay overlay -o lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work /etc &&
  mount --bind $ca/local /usr/local/share/ca-certificates &&
  exec $work/bin/vodu" >>"$work/vodu.log" 2>&1 &
pid=$!
began=$SECONDS
until timeout 5 docker version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; do
  kill -0 "$pid" 2>/dev/null || fail "the service ended"
  [ $((SECONDS - began)) -lt 420 ] || fail "the engine did not answer through docker.sock"
  sleep 1
done
echo "engine up after $((SECONDS - began)) s"

# The containers' image: busybox, socat and inotifywait with their libraries, a web page.
img=$work/img
mkdir -p "$img/bin" "$img/www" "$img/tmp"
cp /bin/busybox "$img/bin/"
for c in sh echo cat sleep httpd date stat ls seq; do ln -s busybox "$img/bin/$c"; done
for b in "$(command -v socat)" "$(command -v inotifywait)"; do
  cp "$b" "$img/bin/"
  for l in $(ldd "$b" | grep -o '/[^ ]*'); do
    mkdir -p "$img$(dirname "$l")"
    cp -L "$l" "$img$l"
  done
done
echo "hello from the guest" > "$img/www/index.html"
tar -C "$img" -c . | timeout 120 docker import - tams-e2e:local >/dev/null
d() { timeout -k 3 120 docker "$@"; }

# The time zone and docker.json, from the boot step.
zone=$(d run --rm -v /etc/localtime:/etc/localtime:ro tams-e2e:local date +%Z)
[ "$zone" = "$(TZ=Asia/Tokyo date +%Z)" ] || fail "the guest's zone is $zone, not the host's"
d info --format '{{json .Labels}}' | grep -q 'tams-e2e=docker-json' ||
  fail "docker info shows no label of docker.json: $(d info --format '{{json .Labels}}')"
echo "zone $zone, docker.json label in docker info"
# The guest's clock is the host's (chronyd through the service's NTP server): the engine's time
# lies between the host's times before and after the call, give or take 50 ms. The guest starts
# from its real-time clock's whole seconds, so without the server it is off by up to a second.
offset=
in_step=
for _ in $(seq 1 30); do
  before=$(date +%s.%N)
  engine=$(d info --format '{{.SystemTime}}')
  after=$(date +%s.%N)
  offset=$(awk -v a="$before" -v g="$(date -d "$engine" +%s.%N)" -v b="$after" \
    'BEGIN {printf "%.3f", g < a ? g - a : (g > b ? g - b : 0)}')
  if awk -v o="$offset" 'BEGIN {exit !(o >= -0.05 && o <= 0.05)}'; then in_step=1; break; fi
  sleep 1
done
[ -n "$in_step" ] ||
  fail "the guest's clock is $offset s off the host's (engine time $engine)"
echo "the guest's clock is within the host's times around docker info ($offset s outside)"
# and chronyd took its time from the service's NTP server (its log in the guest).
synced=
for _ in $(seq 1 30); do
  if d run --rm -v /var/log/tams:/l:ro tams-e2e:local cat /l/chronyd.log 2>/dev/null |
      grep -q "Selected source 198.19.248.200"; then synced=1; break; fi
  sleep 1
done
[ -n "$synced" ] || fail "the guest's chronyd never selected the service's NTP server"

# The registry on the host's loopback (5443: the guest reaches it as host.docker.internal).
cat >"$work/registry.yml" <<EOF
version: 0.1
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:5443
  tls:
    certificate: $ca/registry.crt
    key: $ca/registry.key
EOF
inns docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry=$!
for _ in $(seq 1 50); do
  inns curl -s --max-time 2 --cacert "$ca/local/tams-e2e.crt" \
    --resolve host.docker.internal:5443:127.0.0.1 https://host.docker.internal:5443/v2/ \
    >/dev/null && break
  sleep 0.2
done
ref=host.docker.internal:5443/tams-e2e:registry
d tag tams-e2e:local "$ref"
d push "$ref" >"$work/push.log" 2>&1 || fail "docker push to the registry: $(tail -3 "$work/push.log")"
d rmi "$ref" >/dev/null
d pull "$ref" >"$work/pull.log" 2>&1 || fail "docker pull from the registry: $(tail -3 "$work/pull.log")"
d rmi "$ref" >/dev/null
echo "registry with a certificate of the host's trust store: pushed and pulled"

# Host folders bound into containers, read and written, owned as on the host.
mkdir -p "$homedir"
for dir in "$work/project" "$homedir/project"; do
  mkdir -p "$dir"
  echo "from the host" > "$dir/host.txt"
  echo x > "$dir/owned"
  chown 1234:2345 "$dir/owned"
  out=$(cd "$dir" && d run --rm -v "$PWD":/src tams-e2e:local \
    sh -c 'cat /src/host.txt; stat -c %u:%g /src/owned; echo "from the guest" > /src/guest.txt')
  [ "$out" = "from the host
1234:2345" ] || fail "a container on $dir saw '$out'"
  [ "$(cat "$dir/guest.txt" 2>/dev/null)" = "from the guest" ] ||
    fail "the container's write did not reach $dir"
done
echo "bind mounts under /tmp and under $user_home read and write the host's files" \
  "($(grep -ao 'host files on /mnt/mac ([a-z0-9]*)' "$work/vodu.log" | tail -1))"

# inotify in a container on a bind mount sees a host-side write.
dir=$work/project
watched() { grep -cF "host folder $dir watched" "$work/vodu.log" || true; }
refs0=$(watched)
d run -d --name watch -v "$dir":/src tams-e2e:local inotifywait -m /src >/dev/null
# inotifywait says when its watch stands; a write before that is not an event it can report
# (on a loaded host the container takes a while to get there).
established=
for _ in $(seq 1 300); do
  d logs watch 2>&1 | grep -q "Watches established" && { established=1; break; }
  sleep 0.2
done
[ -n "$established" ] || fail "inotifywait in the container never watched /src: $(d logs watch 2>&1 | tail -5)"
# The guest's agent asks the host to watch the folder once it sees the container running; a
# write before the host watches is not an event of the guest's.
for _ in $(seq 1 300); do
  [ "$(watched)" -gt "$refs0" ] && break
  sleep 0.1
done
[ "$(watched)" -gt "$refs0" ] || fail "the agent never had the host watch $dir"
echo change >> "$dir/host.txt"
t0=$(date +%s.%N)
seen=
for _ in $(seq 1 100); do
  d logs watch 2>&1 | grep -q '/src/ [A-Z_,]* host.txt' && { seen=1; break; }
  sleep 0.1
done
[ -n "$seen" ] || fail "inotifywait in the container saw nothing: $(d logs watch 2>&1 | tail -5)"
echo "inotify in a container after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s" \
  "(through docker logs): $(d logs watch 2>&1 | grep -m1 'host.txt')"

# The desktop application's view model on the real pieces (app_state_probe), as the
# application starts: its start finds the running service, the machine list brings it to
# running with the Docker machine listed, and a container that starts shows in its list.
probe=
if [ -x "$build/bin/app_state_probe" ]; then
  mkfifo "$work/probe.in"
  HOME=$home TMPDIR=$work "$build/bin/app_state_probe" --bundle "$work/bin" \
    <"$work/probe.in" >"$work/probe.out" 2>"$work/probe.err" &
  probe=$!
  exec 7>"$work/probe.in"
  echo start >&7
  ok=
  for _ in $(seq 1 600); do
    grep -q '^{"state":"running"}' "$work/probe.out" &&
      grep -q '"machines":\[.*"id":"01GQQVF6C60000000000DOCKER"' "$work/probe.out" && { ok=1; break; }
    kill -0 "$probe" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ok" ] || fail "the view model did not reach running with the Docker machine: $(tail -5 "$work/probe.out") $(tail -5 "$work/probe.err")"
  echo "view model running with the Docker machine listed"
fi

# Published ports, TCP: the docker UI event shows the new container on the session bus.
dbus-monitor --address "$bus" "type='signal',interface='dev.tamsider.vodu.private'" \
  >"$work/monitor" 2>&1 &
monitor=$!
sleep 1
d run -d --name web -p 8080:80 tams-e2e:local httpd -f -p 80 -h /www >/dev/null
t0=$(date +%s.%N)
ok=
for _ in $(seq 1 300); do
  if inns curl -s --max-time 2 http://127.0.0.1:8080/ | grep -q "hello from the guest"; then
    ok=1; break
  fi
  sleep 0.1
done
[ -n "$ok" ] || fail "127.0.0.1:8080 does not answer"
echo "127.0.0.1:8080 answers after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s"
inns curl -s --max-time 5 -g 'http://[::1]:8080/' | grep -q "hello from the guest" ||
  fail "[::1]:8080 does not answer"
ok=
for _ in $(seq 1 100); do
  grep -q '"docker":{"currentContainers":\[.*"/web"' "$work/monitor" && { ok=1; break; }
  sleep 0.1
done
[ -n "$ok" ] || fail "no docker UI event with the container web on the session bus"
echo "docker UI event on the session bus"
if [ -n "$probe" ]; then
  ok=
  for _ in $(seq 1 300); do
    grep -Eq '"dockerContainers":\[.*"names":\["/?web"\]' "$work/probe.out" && { ok=1; break; }
    sleep 0.1
  done
  [ -n "$ok" ] || fail "the view model's containers lack web: $(grep dockerContainers "$work/probe.out" | tail -2)"
  echo "the view model lists web $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s after docker run returned"
  echo quit >&7
  exec 7>&-
  for _ in $(seq 1 50); do kill -0 "$probe" 2>/dev/null || break; sleep 0.1; done
  kill "$probe" 2>/dev/null || true
  probe=
fi

# The main window's Containers page (app_ui_live_window in Xvfb with openbox): web's row shows
# its port button, which opens http://localhost:8080 in the desktop's browser (a recording
# BROWSER); that page, fetched on this machine, is the container's file. Without the display's
# tools this step is skipped and the test, once the rest passed, reports a skip.
gui_skip=
opened=
if [ ! -x "$build/bin/app_ui_live_window" ]; then
  gui_skip="app_ui_live_window is not built"
else
  src=$(cd "$(dirname "$0")/../.." && pwd)
  mkdir -p "$build/screenshots" "$work/gui"
  web_id=$(d inspect -f '{{.Id}}' web)
  set +e
  HOME=$home TMPDIR=$work /usr/bin/python3 "$src/tests/gui/port_button_window.py" "$build" \
    "$work/bin" "$web_id" 8080 "$build/screenshots/guest-containers.png" "$work/gui" \
    >"$work/gui.out" 2>&1
  rc=$?
  set -e
  case $rc in
    0) opened=$(sed -n 's/^opened //p' "$work/gui.out") ;;
    77) gui_skip=$(grep -m1 '^SKIP' "$work/gui.out") ;;
    *) fail "the Containers page: $(tail -30 "$work/gui.out")" ;;
  esac
fi
if [ -n "$opened" ]; then
  page=$(inns curl -s --max-time 5 "$opened/") || fail "$opened does not answer on this machine"
  [ "$page" = "hello from the guest" ] || fail "$opened served '$page'"
  echo "the Containers page shows web's port button; it opened $opened, which serves the container's file"
else
  echo "the Containers page not checked: $gui_skip"
fi

# UDP.
d run -d --name udp -p 5353:53/udp tams-e2e:local socat UDP-RECVFROM:53,fork EXEC:cat >/dev/null
ok=
for _ in $(seq 1 60); do
  out=$(echo ping | inns timeout 3 socat -t 2 - UDP:127.0.0.1:5353 2>/dev/null || true)
  [ "$out" = ping ] && { ok=1; break; }
  sleep 0.5
done
[ -n "$ok" ] || fail "udp 127.0.0.1:5353 does not answer"
echo "udp 127.0.0.1:5353 answers"

# A stopped container's port closes within 2 s.
d stop -t 1 web >/dev/null
t0=$SECONDS
stopped=$(date +%s.%N)
closed=
for _ in $(seq 1 20); do
  if ! inns curl -s --max-time 1 http://127.0.0.1:8080/ >/dev/null 2>&1; then closed=1; break; fi
  sleep 0.1
done
[ -n "$closed" ] || fail "127.0.0.1:8080 still answers 2 s after docker stop"
if [ -n "$opened" ]; then
  # The page the port button opened: the host refuses the connection (curl's exit 7) once the
  # forward is gone; until then it may still accept and close.
  refused=
  for _ in $(seq 1 100); do
    set +e
    inns curl -s --max-time 2 "$opened/" >/dev/null 2>&1
    rc=$?
    set -e
    [ "$rc" = 7 ] && { refused=1; break; }
    sleep 0.1
  done
  [ -n "$refused" ] || fail "$opened after docker stop: curl exit $rc, not a refused connection"
  echo "$opened refused $(awk -v a="$stopped" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s after docker stop returned"
fi
echo "port closed after docker stop"

# A host port already taken: the container keeps running, the host's listener stays.
inns socat TCP-LISTEN:8181,bind=127.0.0.1,fork,reuseaddr SYSTEM:'echo taken' &
for _ in $(seq 1 50); do inns socat -u OPEN:/dev/null TCP:127.0.0.1:8181 2>/dev/null && break; sleep 0.1; done
d run -d --name taken -p 8181:80 tams-e2e:local httpd -f -p 80 -h /www >/dev/null
for _ in $(seq 1 100); do
  grep -q 'forward tcp:127.0.0.1:8181 ->' "$work/vodu.log" && break
  sleep 0.1
done
[ "$(grep -c 'forward tcp:127.0.0.1:8181 ->' "$work/vodu.log")" = 1 ] ||
  fail "not one log line for the taken port: $(grep 'tcp:127.0.0.1:8181' "$work/vodu.log")"
[ "$(d inspect -f '{{.State.Running}}' taken)" = true ] || fail "the container on a taken port stopped"
out=$(inns timeout 5 socat -T 3 - TCP:127.0.0.1:8181 </dev/null 2>/dev/null || true)
[ "$out" = taken ] || fail "the host's own listener on 8181 answered '$out'"
echo "taken port: one log line, the container runs"

# The engine's end (the Docker machine stopped through the machine manager): the host clears
# the guest's state (a docker UI event with the exit) and every forward goes; a container that
# starts again with the engine gets its forward again.
d run -d --name always --restart always -p 8282:80 tams-e2e:local httpd -f -p 80 -h /www >/dev/null
answers() {  # answers PORT SECONDS: until 127.0.0.1:PORT serves the page
  local i
  for i in $(seq 1 $(($2 * 5))); do
    inns curl -s --max-time 2 "http://127.0.0.1:$1/" | grep -q "hello from the guest" && return 0
    sleep 0.2
  done
  return 1
}
answers 8282 60 || fail "127.0.0.1:8282 does not answer"
machine() {
  curl -s --max-time 120 --unix-socket "$run/divadod.sock" -X POST -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":{\"id\":\"01GQQVF6C60000000000DOCKER\"}}" \
    http://rada/
}
machine ContainerStop >/dev/null
closed=
for _ in $(seq 1 150); do
  inns curl -s --max-time 1 http://127.0.0.1:8282/ >/dev/null 2>&1 || { closed=1; break; }
  sleep 0.2
done
[ -n "$closed" ] || fail "127.0.0.1:8282 still answers with the engine stopped"
ok=
for _ in $(seq 1 100); do
  grep -q '"exited":{"status":' "$work/monitor" && { ok=1; break; }
  sleep 0.1
done
[ -n "$ok" ] || fail "no docker UI event with the engine's exit"
machine ContainerStart >/dev/null
answers 8282 240 || fail "127.0.0.1:8282 does not answer after the engine started again"
echo "engine stopped: its state cleared, its forwards gone; started: the forward is back"

# A hundred ports (not from 9000: the guest's own programs hold its ports 103, 2222, 2375, 8000
# and 9000, which the service dials). The engine starts a proxy process per port and address
# family, which under software emulation takes minutes for 200 of them.
timeout -k 3 900 docker run -d --name many -p 9100-9199:9100-9199 tams-e2e:local \
  sh -c 'for p in $(seq 9100 9199); do httpd -p $p -h /www; done; exec sleep 3600' >/dev/null
began=$SECONDS
missing=100
while [ $((SECONDS - began)) -lt 120 ]; do
  missing=0
  for p in $(seq 9100 9199); do
    inns curl -s --max-time 2 "http://127.0.0.1:$p/" | grep -q "hello" || missing=$((missing + 1))
  done
  [ "$missing" = 0 ] && break
  sleep 1
done
[ "$missing" = 0 ] || fail "$missing of the 100 published ports do not answer"
echo "100 published ports answer"

# The engine stops a proxy process per published port: under software emulation that takes
# minutes for the 200 of "many".
timeout -k 3 600 docker rm -f web udp many taken watch always >"$work/rm.log" 2>&1 ||
  fail "docker rm of the test's containers: $(tail -3 "$work/rm.log")"
passed=1
[ -z "$gui_skip" ] || skip "everything else passed; the Containers page: $gui_skip"
echo "PASS"
