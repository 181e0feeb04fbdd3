#!/bin/bash
# netns_check.sh ASSETS_DIR
#
# Boots the guest of assets/build-guest.sh under QEMU, as the service does (q35, the kernel and
# its initramfs, rootfs.img read-only, data and swap images unpacked from their tar assets, the
# service's kernel command line), with its first network link on a TAP device inside a network
# namespace made here (guestvm.sh). The namespace holds 198.19.248.1/24 and fd07:b51a:cc66:f0::1/64
# and has no route out, so nothing the guest dials can leave this machine. From inside it it
# checks the guest's engine (_ping, version, an imported busybox image, run, run -d, logs, stop),
# that containers cannot reach the engine's port while they do reach the link, the guest agent's
# endpoints, the machine manager's JSON-RPC methods and its SSH side; then it powers the guest off
# through the agent, checks that the data image is clean, and boots again to find the image still
# there; then it kills QEMU without a power-off and checks that the next boot repairs the data disk
# and runs containers again. It prints the boot times (QEMU start to the engine's _ping).
#
# Exit status 77 (CTest: skipped) where it cannot run: not root, no QEMU, no /dev/net/tun.
set -euo pipefail
# The whole script is one block: bash reads it completely before it runs any of it.
{
assets=${1:?usage: netns_check.sh ASSETS_DIR}
assets=$(cd "$assets" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (network namespace and TAP device)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in ip curl bsdtar e2fsck /usr/bin/docker ssh busybox; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
  if [ ! -e "$assets/$f" ]; then
    echo "FAIL: $assets/$f missing (assets/build-guest.sh builds it)"
    exit 1
  fi
done

passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() {  # check WHAT COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

. "$(dirname "$0")/guestvm.sh"
guestvm_init "$assets"

export DOCKER_HOST=tcp://$guest:2375
dock() { in_ns timeout 120 /usr/bin/docker "$@"; }
rpc() {
  in_ns curl -sS -m 30 -X POST -H 'Content-Type: application/json' --data "$1" "http://$guest:8000/"
}
agent() {  # agent PATH BODY: prints the status code
  in_ns curl -sS -m 30 -o /dev/null -w '%{http_code}' -X POST \
    -H 'Content-Type: application/json' --data "$2" "http://$guest:103/$1"
}
gssh() {
  in_ns timeout 60 ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o ConnectTimeout=20 -p 2222 "root@$guest" "$@"
}
fsck_clean() {  # a forced read-only check of the data image finds nothing to repair
  local out
  if out=$(e2fsck -fn "$work/data.img" 2>&1); then return 0; fi
  echo "$out"
  return 1
}
boot_and_ping() {  # boot_and_ping N
  guestvm_boot "$1"
  # Under software emulation on a loaded machine the guest kernel has been seen to stall before
  # its init ever ran (QEMU alive, not a byte on the console for minutes). That is below what
  # this test checks: boot once more, and say so.
  if ! guestvm_wait_console 150 && kill -0 "$qemu_pid" 2>/dev/null &&
      [ ! -s "$work/console.$1.log" ]; then
    echo "NOTE: boot $1: the guest kernel wrote nothing in 150 s; booting it again"
    guestvm_kill
    guestvm_boot "$1"
  fi
  if guestvm_wait_ping 300; then
    echo "boot $1: QEMU start to _ping $ping_s s"
    return 0
  fi
  return 1
}

check "the namespace has no default route" \
  test -z "$(in_ns ip route show default; in_ns ip -6 route show default)"
mkdir -p "$work/www"
echo "from the link" > "$work/www/index.html"
ip netns exec "$ns" busybox httpd -f -p 198.19.248.1:8080 -h "$work/www" &

guestvm_unpack data.img
guestvm_unpack swap.img
read -r size blocks < <(stat -c '%s %b' "$work/data.img")
check "data.img stays sparse after extraction ($((blocks / 2048)) MiB of $((size >> 20)) MiB)" \
  test $((blocks * 512)) -lt $((size / 1000))
read -r size blocks < <(stat -c '%s %b' "$work/swap.img")
check "swap.img stays sparse after extraction" test $((blocks * 512)) -lt $((size / 100))

# --- first boot
if ! boot_and_ping 1; then
  bad "the engine answers _ping through the link"
  echo "$passed passed, $failed failed"
  exit 1
fi
ok "the engine answers _ping through the link"
check "the console shows the guest's own lines" \
  grep -q "tams-guest: CONSOLE-READY" "$work/console.1.log"

version=$(dock version --format '{{.Server.Version}} {{.Server.APIVersion}}' 2>&1) || true
check "docker version shows the guest's engine ($version)" \
  grep -qE '^[0-9]+\.[0-9]+.* 1\.[0-9]+$' <<<"$version"

mkdir -p "$work/bb/bin"
cp "$(command -v busybox)" "$work/bb/bin/busybox"
for a in sh echo cat sleep wget timeout ls true; do ln -s busybox "$work/bb/bin/$a"; done
import_busybox() {
  tar -C "$work/bb" -c . | in_ns timeout 120 /usr/bin/docker import - busybox:local >/dev/null
}
check "docker import of a busybox root" import_busybox
out=$(dock run --rm busybox:local echo hello 2>&1) || true
check "docker run --rm busybox:local echo hello ($out)" test "$out" = hello
cid=$(dock run -d busybox:local sh -c 'echo started; while :; do sleep 1; done' 2>&1) || true
sleep 2
check "docker logs of a detached container" grep -qx started <(dock logs "$cid" 2>&1)
check "docker stop" dock stop -t 2 "$cid"
check "the stopped container is no longer running" test -z "$(dock ps -q --filter "id=$cid")"

# Containers reach the link (their traffic leaves through it) but not the service ports.
# (busybox's own wget -T crashes: its time limit comes from timeout.)
out=$(dock run --rm busybox:local timeout 10 wget -q -O- http://198.19.248.1:8080/ 2>&1) || true
check "a container reaches the link's host side ($out)" test "$out" = "from the link"
for net in bridge host; do
  for port in 2375 103 8000; do
    # The container prints "connected" when the TCP connection was made, whatever the answer.
    out=$(dock run --rm --network "$net" busybox:local sh -c \
      "timeout 5 wget -q -O- http://$guest:$port/ >/dev/null 2>&1; [ \$? = 143 ] || echo connected" \
      2>&1) || true
    if [ -z "$out" ]; then
      ok "a container ($net network) cannot reach the guest's port $port"
    else
      bad "a container ($net network) reached the guest's port $port ($out)"
    fi
  done
done

# The guest agent.
stats='{"hostFsSize":1000000000,"hostFsFree":500000000,"dataImgSize":1048576}'
check "agent disk/report_stats" test "$(agent disk/report_stats "$stats")" = 200
check "agent disk/report_stats refuses a bad record" \
  test "$(agent disk/report_stats '{"hostFsSize":"x"}')" = 400
check "agent sys/wake" test "$(agent sys/wake null)" = 200
check "agent answers 404 on an unknown path" test "$(agent sys/nothing null)" = 404

# The machine manager.
out=$(rpc '{"jsonrpc":"2.0","id":1,"method":"Ping"}')
check "machine manager Ping ($out)" grep -q '"result": null' <<<"$out"
out=$(rpc '{"jsonrpc":"2.0","id":2,"method":"ListContainers"}')
check "ListContainers holds the Docker machine" \
  grep -q '"id": "01GQQVF6C60000000000DOCKER".*"builtin": true.*"state": "running"' <<<"$out"
out=$(rpc '{"jsonrpc":"2.0","id":3,"method":"GetByName","params":{"name":"nothing"}}')
check "GetByName of an unknown machine is a method error" grep -q '"code": -32098' <<<"$out"
# SSH reaches the default machine, which is the guest itself until a machine is made.
out=$(gssh uname -a 2>&1) || true
check "SSH on 2222 runs a command in the guest ($out)" grep -q '^Linux tams ' <<<"$out"
out=$(gssh '["cat","/proc/cmdline"]' 2>&1) || true
check "SSH runs a JSON argument list" grep -q 'init=/opt/tams/vinit' <<<"$out"
out=$(gssh '["cat","/sys/devices/system/cpu/online"]' 2>&1) || true
check "every vCPU is online after a boot on one ($out)" test "$out" = 0-3
gssh 'exit 7' && rc=0 || rc=$?
check "SSH hands on the exit status" test "$rc" = 7
image='{"distro":"debian","version":"bookworm","arch":"amd64","variant":""}'
out=$(rpc '{"jsonrpc":"2.0","id":4,"method":"Create","params":{"name":"deb","image":'"$image"',
  "user_password":null}}')
# The record comes back at once; the machine starts after it.
check "Create makes a machine record ($out)" \
  grep -Eq '"name": "deb".*"state": "(starting|running)"' <<<"$out"
out=$(rpc '{"jsonrpc":"2.0","id":6,"method":"GetDefaultContainer"}')
check "the new machine is the default one" grep -q '"name": "deb"' <<<"$out"
# It boots its own systemd here too, where no service answers the guest's host control (no
# user, no host files): "running" once its systemd says so.
gssh_guest() {  # commands in the guest itself (the Docker machine), not in the default machine
  in_ns timeout 60 ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o ConnectTimeout=20 -p 2222 "root@docker@$guest" "$@"
}
deb_state() {
  rpc '{"jsonrpc":"2.0","id":8,"method":"GetByName","params":{"name":"deb"}}' |
    grep -o '"state": "[a-z]*"' | cut -d'"' -f4
}
began=$SECONDS
until [ "$(deb_state)" = running ] || [ $((SECONDS - began)) -ge 300 ]; do sleep 3; done
st=$(deb_state)
check "the machine runs within 300 s (state $st after $((SECONDS - began)) s)" test "$st" = running
if [ "$st" != running ]; then
  echo "--- its console, and the machine manager's log:"
  gssh_guest 'tail -n 40 /var/lib/tams/machines/*/console.log;
    tail -n 20 /var/log/tams/machinemgr.log' 2>&1 | sed 's/^/  /'
fi
out=$(gssh hostname 2>&1) || true
check "a session runs in the machine, with its host name ($out)" test "$out" = deb
out=$(gssh ip -4 -o addr show dev eth0 2>&1) || true
check "the machine has its own address on eth0 ($out)" \
  grep -q ' inet 198\.19\.249\.[0-9]*/24 ' <<<"$out"
addr=$(awk '{sub(/\/24$/, "", $4); print $4}' <<<"$out")
out=$(gssh_guest busybox ping -c 1 -W 10 "$addr" 2>&1) || true
check "the guest reaches the machine's address" grep -q ' 0% packet loss' <<<"$out"
out=$(gssh ip -6 -o addr show dev eth0 scope global 2>&1) || true
check "the machine has the IPv6 address of its host number beside it ($out)" \
  grep -q " inet6 fd07:b51a:cc66::${addr##*.}/64 " <<<"$out"
out=$(gssh ping -6 -c 1 -W 10 fd07:b51a:cc66::2 2>&1) || true
check "the machine reaches the guest's IPv6 address on their bridge" \
  grep -q ' 0% packet loss' <<<"$out"
out=$(rpc '{"jsonrpc":"2.0","id":7,"method":"ContainerDelete","params":{"id":"01GQQVF6C60000000000DOCKER"}}')
check "the Docker machine cannot be deleted" grep -q '"code": -32098' <<<"$out"
out=$(rpc '{"jsonrpc":"2.0","id":5,"method":"NoSuchMethod"}')
check "an unknown method is -32601" grep -q '"code": -32601' <<<"$out"

# Clean power-off through the agent.
check "agent sys/shutdown" test "$(agent sys/shutdown null)" = 200
check "QEMU ends within 120 s after sys/shutdown" guestvm_wait_exit 120
check "QEMU's exit status is 0 ($qemu_status)" test "$qemu_status" = 0
check "the guest powered off from its shutdown" \
  grep -q "tams-guest: shutdown: power off" "$work/console.1.log"
check "no kernel panic on the console" bash -c "! grep -q 'Kernel panic' '$work/console.1.log'"
check "the data image is clean after power-off" fsck_clean

# --- second boot: the same data image, a new swap image.
guestvm_unpack swap.img
check "the engine answers _ping after the second boot" boot_and_ping 2
check "the imported image is still there" \
  grep -q busybox <(dock images --format '{{.Repository}}:{{.Tag}}' busybox:local 2>&1)
out=$(dock run --rm busybox:local echo again 2>&1) || true
check "docker run after the second boot ($out)" test "$out" = again

# QEMU killed while the engine runs, without a power-off: the next boot checks the data disk and
# the engine comes back with what the clean power-off before had kept.
guestvm_kill
guestvm_unpack swap.img
check "the engine answers _ping after QEMU was killed" boot_and_ping 3
check "the guest replayed its data disk's journal after the unclean stop" \
  grep -q "tams-guest: data disk .*not unmounted cleanly" "$work/console.3.log"
out=$(dock run --rm busybox:local echo still 2>&1) || true
check "docker run after the unclean stop ($out)" test "$out" = still
check "agent sys/shutdown (third boot)" test "$(agent sys/shutdown null)" = 200
check "QEMU ends after the third sys/shutdown" guestvm_wait_exit 120
check "the data image is clean after the third power-off" fsck_clean

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
exit
}
