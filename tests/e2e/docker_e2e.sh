#!/bin/bash
# docker_e2e.sh BUILD_DIR GUEST_DIR: the user's first success, end to end. The service
# (BUILD_DIR/bin/vodu) boots the Debian guest of GUEST_DIR under QEMU with its network through the
# user-mode stack; the docker client on this machine talks to the guest's engine through the
# service's docker.sock; a busybox root (from busybox-static) is imported and run; Stop on the
# control socket ends the service through the guest agent, and a second start still has the image;
# ResetData then ends the service and removes its data, so the third start has a fresh data disk
# without the image, and a fresh import runs. On the way, a container counts its vCPUs and resolves
# a name through the service's DNS server.
#
# The service runs in a network namespace of the test's own with only loopback, so nothing the
# guest dials can leave this machine. Exit 77 (skip) without root, QEMU or the docker client.
set -euo pipefail
private_ssh=$(cd "$(dirname "$0")" && pwd)/lib/private_ssh.sh
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
command -v docker >/dev/null || skip "the docker client is not installed (docker.io)"
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ -e /bin/busybox ] || skip "busybox-static is not installed"

work=$(mktemp -d /tmp/tams-e2e.XXXXXX)
ns=tamse2e$$
pid=
stop_now() {  # ends the running service at once (a stalled boot, the end of the test)
  kill -INT "$pid" 2>/dev/null; sleep 2; kill -INT "$pid" 2>/dev/null
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true  # its status after the signals does not matter
  pid=
  for _ in $(seq 1 30); do pgrep -f "$work/home" >/dev/null || break; sleep 1; done
}

cleanup() {
  set +e
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then stop_now; fi
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  # The service's log (the guest console included) outlives a failed run, beside the build.
  [ "${passed:-}" = 1 ] || cp "$work/vodu.log" "$build/Testing/docker_e2e-vodu.log" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

# The service's own home, and a copy of it whose assets directory (beside the executable) holds
# the guest: nothing of the machine's user or of the build's own assets is touched.
home=$work/home
assets=$work/Resources/assets/release/amd64
mkdir -p "$home" "$assets" "$work/bin"
cp "$build/bin/vodu" "$work/bin/vodu"
for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
  ln -s "$guest/$f" "$assets/$f"
done
run=$home/.tamsider/run
export DOCKER_HOST=unix://$run/docker.sock

# TMPDIR of its own too: the service's lock lives there, and another service of this user (or of
# a test running alongside) must not refuse this one.
mkdir -p "$work/tmp"
launch() {
  # (root's ~/.ssh is the test's own: the service writes the alias's Include there)
  HOME=$home TMPDIR=$work/tmp ip netns exec "$ns" "$private_ssh" "$work/ssh" "$work/bin/vodu" \
    >>"$work/vodu.log" 2>&1 &
  pid=$!
}

start() {
  local from tries=0
  from=$(wc -l <"$work/vodu.log" 2>/dev/null || echo 0)
  launch
  # Under software emulation the engine answers within 45 to 90 s; allow for a loaded machine,
  # but end in time to show the log within the test's budget (three starts).
  local began=$SECONDS
  while [ $((SECONDS - began)) -lt 420 ]; do
    if timeout 5 docker version --format '{{.Server.APIVersion}}' >"$work/api" 2>/dev/null; then
      echo "engine API $(cat "$work/api") after $SECONDS s"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { tail -40 "$work/vodu.log"; echo "FAIL: the service ended"; exit 1; }
    # Under emulation on a loaded machine a guest kernel now and then stalls before its first
    # console line (the same image boots on the next try); that is the emulator's, not ours:
    # start once more. A guest that wrote to its console and then failed is a failure.
    if [ $((SECONDS - began)) -ge 200 ] && [ "$tries" = 0 ] &&
        ! tail -n +"$((from + 1))" "$work/vodu.log" | grep -qE "(kernel|system) \| "; then
      echo "NOTE: the guest wrote nothing to its console in 200 s; starting the service again"
      # What the emulator was doing meanwhile, for the log.
      local q
      q=$(pgrep -f "qemu-system.*$work/home" | head -1 || true)
      if [ -n "$q" ]; then
        ps -o pid=,stat=,time=,etime= -p "$q" || true
        ps -L -o tid=,stat=,time=,wchan:24=,comm= -p "$q" | head -24 || true
      else
        echo "no emulator process"
      fi
      stop_now
      tries=1
      from=$(wc -l <"$work/vodu.log")
      launch
      began=$SECONDS
    fi
    sleep 1
  done
  tail -40 "$work/vodu.log"
  echo "FAIL: the engine did not answer through docker.sock"
  exit 1
}

control() {  # control METHOD: calls METHOD on the control socket and waits for the service to end
  curl -s --max-time 60 --unix-socket "$run/vmcontrol.sock" -X POST \
    -H 'Content-Type: application/json' -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\"}" \
    http://vodu/ >"$work/control" || true
  local status=0
  # Bounded: the service has 120 s to end after the call.
  for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
  if kill -0 "$pid" 2>/dev/null; then
    tail -40 "$work/vodu.log"
    echo "FAIL: the service did not end after $1"
    exit 1
  fi
  wait "$pid" || status=$?
  pid=
  # The handler answers only as the service is about to exit, so the answer may not make it out;
  # the exit status tells.
  [ "$status" = 0 ] || { tail -40 "$work/vodu.log"; echo "FAIL: $1: exit status $status"; exit 1; }
  # The machine of this run is gone before the next start (its process may end a moment after
  # the service).
  for _ in $(seq 1 30); do
    pgrep -f "$work/home" >/dev/null || return 0
    sleep 1
  done
  echo "FAIL: the machine outlived the service after $1"
  exit 1
}

import_busybox() {
  tar -C "$work/bb" -c . | timeout 120 docker import - busybox:local >/dev/null
}

start
mkdir -p "$work/bb/bin"
cp /bin/busybox "$work/bb/bin/"
for c in sh echo true sleep cat; do ln -s busybox "$work/bb/bin/$c"; done
import_busybox
out=$(timeout 120 docker run --rm busybox:local echo hello)
[ "$out" = hello ] || { echo "FAIL: docker run printed '$out'"; exit 1; }
# The machine has as many vCPUs as this host, all online (it boots on one under emulation).
out=$(timeout 120 docker run --rm busybox:local busybox nproc)
[ "$out" = "$(nproc)" ] || { echo "FAIL: the guest runs on $out vCPUs, not $(nproc)"; exit 1; }
# A container's names come from the service's DNS server on the user-mode stack (the guest's
# resolver is 198.19.248.200).
out=$(timeout 120 docker run --rm busybox:local busybox nslookup host.docker.internal 2>&1 || true)
grep -q '198\.19\.248\.254' <<<"$out" || { echo "FAIL: nslookup in a container: $out"; exit 1; }
timeout 120 docker run -d --name e2e busybox:local sh -c 'echo started; sleep 600' >/dev/null
for _ in $(seq 1 30); do
  [ "$(timeout 20 docker logs e2e 2>&1)" = started ] && break
  sleep 1
done
[ "$(timeout 20 docker logs e2e 2>&1)" = started ] || { echo "FAIL: docker logs"; exit 1; }
timeout 60 docker stop -t 1 e2e >/dev/null
timeout 60 docker rm e2e >/dev/null
control Stop
echo "stopped gracefully"

# The image survives a graceful stop.
start
timeout 60 docker image inspect busybox:local >/dev/null || { echo "FAIL: image lost"; exit 1; }
data=$home/.tamsider/data
[ -e "$data/data.img" ] || { ls -la "$data"; echo "FAIL: no data image in $data"; exit 1; }
# ResetData stops the machine at once and removes the service's data as the service ends.
control ResetData
echo "data reset"
if [ -e "$data/data.img" ]; then
  ls -la "$data"
  echo "FAIL: the data image survived ResetData"
  exit 1
fi

# The next start unpacks a fresh data disk: the image is gone, a fresh import runs.
start
if timeout 60 docker image inspect busybox:local >/dev/null 2>&1; then
  echo "FAIL: the image survived ResetData"
  exit 1
fi
import_busybox
out=$(timeout 120 docker run --rm busybox:local echo fresh)
[ "$out" = fresh ] || { echo "FAIL: docker run after the reset printed '$out'"; exit 1; }
control Stop
passed=1
echo "PASS"
