#!/bin/bash
# machines_kill_e2e.sh BUILD_DIR GUEST_DIR: creating, starting and deleting Linux machines
# survive kill -9, with the service (BUILD_DIR/bin/vodu) and the Debian guest of GUEST_DIR under
# QEMU:
#   - the guest's machine manager killed while "tams create" runs, and again while "tams delete"
#     runs; then the whole service (and with it the guest) killed while "tams create" runs and
#     started again;
#   - after each, what "tams list" shows is true: a machine listed "running" answers a command,
#     one that is not listed has no root left on the data disk, and every root there belongs to a
#     listed machine; the same create or delete, asked again, succeeds.
#
# As machines_e2e.sh: a network namespace with only loopback and a mount namespace whose /root is
# the test's own home. Exit 77 (skip) without root or QEMU.
set -euo pipefail
{
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network and mount namespaces"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for c in ssh lslocks; do command -v "$c" >/dev/null || skip "$c is not installed"; done
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ "$(getent passwd 0 | cut -d: -f6)" = /root ] || skip "root's home is not /root"

. "$(dirname "$0")/lib/service.sh"
e2e_service tams-machines-kill tamskill machines_kill
inside() { e2e_inside /root "$home" "$@"; }
t() { local c=$1; shift; inside timeout 300 "$work/bin/$c" "$@"; }
# A command as root in the guest itself (the built-in machine), through the alias.
g() { inside timeout 120 ssh -o BatchMode=yes -o ConnectTimeout=30 root@docker@tams "$@"; }
fail() { echo "FAIL: $*"; tail -30 "$home/.tamsider/log/vodu.log" 2>/dev/null; exit 1; }

up() {  # the service and its machine manager answer, and the guest's SSH port does
  local began=$SECONDS
  t tams start >/dev/null 2>&1 || true
  until t tams status >/dev/null 2>&1 && g true >/dev/null 2>&1; do
    [ $((SECONDS - began)) -lt 420 ] || fail "the guest did not answer within 420 s"
    sleep 2
  done
}
# Kills the guest's machine manager with SIGKILL (the guest's supervisor starts it again).
kill_manager() {
  g 'for d in /proc/[0-9]*; do
       if tr "\0" " " <"$d/cmdline" 2>/dev/null | grep -q "^python3 /opt/tams/machinemgr.py "; then
         kill -KILL "${d#/proc/}"
       fi
     done' >/dev/null 2>&1 || true
}
# The manager answers again (after a kill).
wait_manager() {
  local began=$SECONDS
  until t tams list >/dev/null 2>&1 && g true >/dev/null 2>&1; do
    [ $((SECONDS - began)) -lt 180 ] || fail "the machine manager did not come back"
    sleep 1
  done
}
# What the list says holds: running machines answer, every root on the disk is a listed machine's
# (nothing of a machine that is not listed is left), and no listed machine is half made.
check_consistent() {
  local what=$1 listed ids roots name st id
  listed=$(t tams list --format json 2>&1) || fail "$what: tams list: $listed"
  ids=$(python3 -c 'import json,sys; print("\n".join(m["id"] for m in json.load(sys.stdin)))' \
    <<<"$listed")
  roots=$(g 'ls -A /var/lib/tams/machines' 2>&1) || fail "$what: no machines folder: $roots"
  for id in $roots; do
    grep -qx "$id" <<<"$ids" || fail "$what: a root no listed machine owns: $id (list: $listed)"
    g "test -e /var/lib/tams/machines/$id/created" || fail "$what: $id listed but half made"
  done
  while read -r name st; do
    [ -n "$name" ] || continue
    case $st in
      creating | deleting) fail "$what: $name still $st after the manager came back" ;;
      running)
        out=$(t tams -m "$name" cat /proc/1/comm 2>&1) ||
          fail "$what: $name is listed running but does not answer: $out"
        [ "$out" = systemd ] || fail "$what: $name's PID 1: $out"
        ;;
    esac
  done < <(python3 -c 'import json,sys
for m in json.load(sys.stdin): print(m["name"], m["state"])' <<<"$listed")
  echo "$what: list $(python3 -c 'import json,sys
print(" ".join("%s=%s" % (m["name"], m["state"]) for m in json.load(sys.stdin)) or "empty")' \
    <<<"$listed"), roots: $(echo $roots | wc -w)"
}

up
echo "service and guest up"

# 1. The machine manager killed during a creation, at a few moments of it.
for delay in 0.3 1 2; do
  t tams create debian k1 >"$work/create.out" 2>&1 &
  cpid=$!
  sleep "$delay"
  kill_manager
  wait "$cpid" || true
  wait_manager
  check_consistent "manager killed ${delay}s into create"
  if t tams list -q | grep -qx k1; then
    out=$(t tams delete -f k1 2>&1) || fail "delete k1 after the kill: $out"
  fi
done
out=$(t tams create debian k1 2>&1) || fail "create k1 again: $out"
[ "$(t tams -m k1 cat /proc/1/comm 2>&1)" = systemd ] || fail "k1 made again does not run"
check_consistent "k1 made again"

# 2. The machine manager killed during a deletion: the deletion is finished when it comes back.
t tams delete -f k1 >"$work/delete.out" 2>&1 &
cpid=$!
sleep 0.5
kill_manager
wait "$cpid" || true
wait_manager
check_consistent "manager killed during delete"
if t tams list -q | grep -qx k1; then
  out=$(t tams delete -f k1 2>&1) || fail "delete k1 again: $out"
fi
t tams list -q | grep -qx k1 && fail "k1 is still listed after its deletion"
[ -z "$(g 'ls -A /var/lib/tams/machines')" ] || fail "k1's root is left behind"

# 3. The whole service killed (the guest with it) during a creation, then started again.
t tams create debian k2 >"$work/create2.out" 2>&1 &
cpid=$!
sleep 1.5
p=$(holder)
[ -n "$p" ] || fail "no service to kill"
kill -KILL "$p"
wait "$cpid" || true
for _ in $(seq 1 30); do [ -z "$(holder)" ] && break; sleep 1; done
[ -z "$(holder)" ] || fail "the killed service still holds its lock"
up
check_consistent "service killed during create"
out=$(t tams create debian k3 2>&1) || fail "create after the service's kill: $out"
[ "$(t tams -m k3 cat /proc/1/comm 2>&1)" = systemd ] || fail "k3 does not run"
check_consistent "k3 made after the restart"

out=$(t tamsctl stop 2>&1) || fail "tamsctl stop: $out"
passed=1
echo "PASS"
exit 0
}
