#!/bin/bash
# machines_e2e.sh BUILD_DIR GUEST_DIR: Linux machines and public SSH, end to end, as a new user
# meets them after "tams start": the service (BUILD_DIR/bin/vodu) boots the Debian guest of
# GUEST_DIR under QEMU, the command-line tool creates a machine, and OpenSSH's own ssh, scp and sftp
# reach it through the "tams" alias that the service writes:
#   - "ssh tams CMD", "ssh MACHINE@tams CMD" and "ssh USER@MACHINE@tams CMD" run commands and
#     return their exit status; a key that is not the user's is refused;
#   - scp copies 100 MiB each way byte for byte; sftp lists and reads.
#
# Everything runs in a network namespace of the test's own with only loopback, and in a mount
# namespace where the user's home (/root: where OpenSSH looks, whatever HOME says) is a folder of
# the test's own, so the user's real SSH configuration is neither read nor changed. Exit 77 (skip)
# without root, QEMU or the peers.
set -euo pipefail
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network and mount namespaces"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for c in ssh scp sftp ssh-keygen lslocks cmp; do
  command -v "$c" >/dev/null || skip "$c is not installed"
done
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ "$(getent passwd 0 | cut -d: -f6)" = /root ] || skip "root's home is not /root"

work=$(mktemp -d /tmp/tams-machines-e2e.XXXXXX)
ns=tamsmach$$
home=$work/home
lock=$work/tmp/tamsider-vodu.lock

holder() { lslocks -n -o PID,PATH 2>/dev/null | awk -v p="$lock" '$2 == p {print $1; exit}'; }

cleanup() {
  set +e
  local p
  p=$(holder)
  if [ -n "$p" ]; then
    kill -TERM "$p"
    for _ in $(seq 1 40); do kill -0 "$p" 2>/dev/null || break; sleep 1; done
    kill -KILL "$p" 2>/dev/null
  fi
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  [ "${passed:-}" = 1 ] || cp "$home/.tamsider/log/vodu.log" "$build/Testing/machines_e2e-vodu.log" \
    2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

assets=$work/Resources/assets/release/amd64
mkdir -p "$home" "$assets" "$work/bin" "$work/tmp"
cp "$build/bin/vodu" "$build/bin/tamsctl" "$work/bin/"
ln -s tamsctl "$work/bin/tams"
# The guest's build, seen at a path of the test's own (the cache may sit under /root, which the
# test's home covers in its namespace).
images=$(dirname "$(readlink -f "$guest/kernel")")
mkdir -p "$work/images"
for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
  [ "$(dirname "$(readlink -f "$guest/$f")")" = "$images" ] || skip "$guest is not one build"
  ln -s "$work/images/$f" "$assets/$f"
done

# In the test's namespaces, with the test's home on /root.
inside() {
  HOME=/root TMPDIR=$work/tmp NO_COLOR=1 ip netns exec "$ns" unshare -m sh -c \
    'mount --bind "$0" "$1" && mount --bind "$2" /root && shift 2 && exec "$@"' \
    "$images" "$work/images" "$home" "$@"
}
t() { local c=$1; shift; inside "$work/bin/$c" "$@"; }
ssh_opts=(-o BatchMode=yes -o StrictHostKeyChecking=accept-new -o ConnectTimeout=30)
s() { inside ssh "${ssh_opts[@]}" "$@"; }
fail() { echo "FAIL: $*"; tail -30 "$home/.tamsider/log/vodu.log" 2>/dev/null; exit 1; }

began=$SECONDS
t tams start >/dev/null 2>&1 || echo "note: tams start ended before the guest was up"
until t tams status >/dev/null 2>&1; do
  [ -n "$(holder)" ] || fail "the service ended while starting"
  [ $((SECONDS - began)) -lt 420 ] || fail "the machine manager did not answer within 420 s"
  sleep 2
done
echo "running after $((SECONDS - began)) s"
out=$(t tams create debian m1 2>&1) || fail "create debian m1: $out"

# The alias the service wrote.
grep -q '^Include .*\.tamsider/ssh/config' "$home/.ssh/config" ||
  fail "no Include of the service's snippet in ~/.ssh/config: $(cat "$home/.ssh/config" 2>&1)"
began=$SECONDS
until out=$(s tams true 2>&1); do
  [ $((SECONDS - began)) -lt 240 ] || fail "ssh tams does not answer: $out"
  sleep 2
done

out=$(s tams uname -a 2>&1) || fail "ssh tams uname -a: $out"
grep -q '^Linux ' <<<"$out" || fail "ssh tams uname -a: $out"
echo "ssh tams uname -a: $out"
rc=0
s m1@tams 'echo out; echo err >&2; exit 7' >"$work/o" 2>"$work/e" || rc=$?
[ "$rc" = 7 ] && [ "$(cat "$work/o")" = out ] && [ "$(cat "$work/e")" = err ] ||
  fail "ssh m1@tams: status $rc, out '$(cat "$work/o")', err '$(cat "$work/e")'"
out=$(s root@m1@tams id -un 2>&1) || fail "ssh root@m1@tams id -un: $out"
[ "$out" = root ] || fail "ssh root@m1@tams id -un: $out"
echo "ssh m1@tams: exit status and streams; root@m1@tams runs as root"

# A key that is not the user's.
ssh-keygen -q -t ed25519 -N '' -f "$work/other"
rc=0
# (without the alias' configuration, whose key ssh would offer as well)
out=$(s -F /dev/null -o IdentitiesOnly=yes -i "$work/other" -p 32222 default@127.0.0.1 true 2>&1) ||
  rc=$?
[ "$rc" = 255 ] && grep -q 'Permission denied' <<<"$out" ||
  fail "a key other than the user's: status $rc: $out"
echo "another key: $out"

# scp, 100 MiB each way; sftp.
head -c 100M /dev/urandom >"$work/big"
t0=$SECONDS
inside scp "${ssh_opts[@]}" -q "$work/big" tams:/tmp/big || fail "scp to the machine"
t1=$SECONDS
inside scp "${ssh_opts[@]}" -q tams:/tmp/big "$work/big.back" || fail "scp from the machine"
cmp "$work/big" "$work/big.back" || fail "the 100 MiB came back different"
out=$(s tams sha256sum /tmp/big | cut -d' ' -f1)
[ "$out" = "$(sha256sum "$work/big" | cut -d' ' -f1)" ] || fail "the machine's copy differs: $out"
echo "scp 100 MiB: to the machine in $((t1 - t0)) s, back in $((SECONDS - t1)) s, byte-exact"
printf 'ls -l /tmp/big\nget /tmp/big %s\n' "$work/big.sftp" >"$work/batch"
out=$(inside sftp "${ssh_opts[@]}" -b "$work/batch" tams 2>&1) || fail "sftp: $out"
cmp "$work/big" "$work/big.sftp" || fail "sftp: the file differs"
echo "sftp: ls and get"

out=$(t tamsctl stop 2>&1) || fail "tamsctl stop: $out"
passed=1
echo "PASS"
