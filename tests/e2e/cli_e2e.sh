#!/bin/bash
# cli_e2e.sh BUILD_DIR GUEST_DIR: tamsctl with the real service and the Debian guest under QEMU.
# The tool starts the service on demand (spawn-daemon), waits for the guest's machine manager,
# creates a machine, runs a command in it when sessions are in the build, stops the service
# gracefully (exit 0), finds the machine again after the next start (it lives on the data disk)
# running again, while a machine the user stopped stays stopped,
# and after `tamsctl reset -y` finds a fresh data disk without it.
#
# Everything runs in a network namespace of the test's own with only loopback, so nothing the
# guest dials can leave this machine. Exit 77 (skip) without root or QEMU.
set -euo pipefail
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
command -v lslocks >/dev/null || skip "lslocks is not installed (util-linux)"

# A copy of the service and the tool beside an assets directory that holds the guest: the tool
# finds the service beside itself, as an installation does.
# shellcheck source=lib/service.sh
. "$(dirname "$0")/lib/service.sh"
e2e_service tams-cli-e2e tamscli cli_e2e
# The account's home (root's ~/.ssh: the service writes the alias's Include there) is the test's.
mkdir -p "$work/pwhome"
t() { e2e_inside "$home" "$work/pwhome" "$work/bin/$@"; }
fail() { echo "FAIL: $*"; tail -30 "$home/.tamsider/log/vodu.log" 2>/dev/null; exit 1; }

# Starts the service through the tool and waits until the machine manager answers. Under
# software emulation the guest takes longer than the tool's own 15 s wait, so "tams start" may
# give up first; "tams status" then tells when it is up.
start() {
  local began=$SECONDS rc
  t tams start || echo "note: tams start ended before the guest was up"
  while [ $((SECONDS - began)) -lt 420 ]; do
    rc=0
    t tams status >/dev/null || rc=$?
    [ "$rc" = 0 ] && { echo "running after $((SECONDS - began)) s"; return 0; }
    [ -n "$(holder)" ] || fail "the service ended while starting"
    sleep 2
  done
  fail "the machine manager did not answer within 420 s"
}

# Waits until the service has ended (status 1) after a stop or a reset.
stopped() {
  local rc
  for _ in $(seq 1 90); do
    if [ -z "$(holder)" ]; then
      rc=0
      t tams status >/dev/null || rc=$?
      [ "$rc" = 1 ] || fail "status $rc after $1"
      return 0
    fi
    sleep 1
  done
  fail "the service still runs 90 s after $1"
}

start
out=$(t tams create debian 2>&1) || fail "create: $out"
[ "$(t tams list -q)" = debian ] || fail "list after create: $(t tams list 2>&1)"
out=$(t tams uname -a 2>&1) && rc=0 || rc=$?
[ "$rc" = 0 ] && grep -q '^Linux ' <<<"$out" || fail "tams uname -a ($rc): $out"
echo "tams uname -a: $out"
# A second machine that the user stops: it stays stopped after the next start, while the one
# that was running when the service stopped starts again.
out=$(t tams create debian off 2>&1) || fail "create off: $out"
out=$(t tams stop off 2>&1) || fail "tams stop off: $out"

out=$(t tamsctl stop 2>&1) || fail "tamsctl stop: $out"
stopped "tamsctl stop"

start
[ "$(t tams list -q | sort | tr '\n' ' ')" = "debian off " ] ||
  fail "the machines are gone after a restart: $(t tams list 2>&1)"
ok=
for _ in $(seq 1 90); do
  list=$(t tams list 2>&1)
  grep -Eq '^debian +running' <<<"$list" && { ok=1; break; }
  sleep 2
done
[ -n "$ok" ] || fail "the machine that ran before the stop did not start again: $list"
grep -Eq '^off +stopped' <<<"$list" || fail "the machine the user stopped started again: $list"
echo "after the restart: $(tr '\n' ';' <<<"$list")"
out=$(t tamsctl reset -y 2>&1) || fail "tamsctl reset -y: $out"
stopped "tamsctl reset -y"

start
[ -z "$(t tams list -q)" ] || fail "the data disk is not fresh after reset: $(t tams list 2>&1)"
out=$(t tams ls 2>&1) && fail "a session with no machine succeeded: $out" || true
grep -q "tams create debian" <<<"$out" || fail "no hint without machines: $out"
out=$(t tamsctl stop 2>&1) || fail "final stop: $out"
stopped "the final stop"
passed=1
echo "PASS"
