#!/bin/bash
# machines_e2e.sh BUILD_DIR GUEST_DIR ONBOARDING_DEFAULT: Linux machines and public SSH, end to
# end, as a new user meets them after "tams start": the service (BUILD_DIR/bin/vodu) boots the
# Debian guest of GUEST_DIR under QEMU, the command-line tool creates a machine, sessions run in
# it, and OpenSSH's own ssh, scp and sftp reach it through the "tams" alias that the service
# writes:
#   - m1 is the onboarding form's default machine (ONBOARDING_DEFAULT prints what the form asks
#     for: debian:trixie), a real Debian 13 machine with its own systemd and host name, in which
#     the host's user and home are there; "tams create debian:trixie t1" makes another Debian 13
#     and a Debian 12 (debian:bookworm) one is the second machine of the network checks; m1 has
#     its own address, which the guest and that second machine reach; stop, start, rename and
#     delete act on it and "tams list" follows; a distribution that this build does not make is
#     refused before the guest is asked, naming what it makes;
#   - an interactive "tams -m m1" through tmux: stty size follows a window resize, vi edits;
#   - tams-host in the machine runs commands on the host over the host's SSH server (exit status,
#     working directory, a terminal whose size follows), which refuses any key but the guest's;
#   - "ssh tams CMD", "ssh MACHINE@tams CMD" and "ssh USER@MACHINE@tams CMD" run commands and
#     return their exit status; a key that is not the user's is refused;
#   - scp copies 100 MiB each way byte for byte; sftp lists and reads;
#   - the service mounts the guest's NFS export on ~/Tamsider: the machines (by name, following
#     rename and delete) and docker/volumes, and a file written in m1 is read on the host.
#
# Everything runs in a network namespace of the test's own with only loopback, and in a mount
# namespace where the account's home (/root in the password database: where OpenSSH looks,
# whatever HOME says) is a folder of the test's own, so the user's real SSH configuration is
# neither read nor changed. HOME is another folder of the test's, as for a second profile: the
# service keeps its files there, and ssh, scp and sftp still reach the machines through the
# alias, whose Include and snippet name that folder's absolute paths. Exit 77 (skip) without
# root, QEMU or the peers.
set -euo pipefail
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
onboarding_default=${3:?usage: machines_e2e.sh BUILD_DIR GUEST_DIR ONBOARDING_DEFAULT}
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network and mount namespaces"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for c in ssh scp sftp ssh-keygen lslocks cmp tmux nsenter mountpoint ss; do
  command -v "$c" >/dev/null || skip "$c is not installed"
done
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ "$(getent passwd 0 | cut -d: -f6)" = /root ] || skip "root's home is not /root"

. "$(dirname "$0")/lib/service.sh"
e2e_service tams-machines-e2e tamsmach machines_e2e
# HOME ($home) is the service's own home; $pwhome goes on /root, the account's home in the
# password database.
pwhome=$work/pwhome
mkdir -p "$pwhome"

# In the test's namespaces, with the test's account home on /root and HOME elsewhere.
inside() { e2e_inside "$home" "$pwhome" "$@"; }
t() { local c=$1; shift; inside "$work/bin/$c" "$@"; }
# No host-key option of the test's own: the alias must know the machines' server by itself.
ssh_opts=(-o BatchMode=yes -o ConnectTimeout=30)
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
t0=$SECONDS
default=$("$onboarding_default") || fail "the onboarding form makes nothing by default"
[ "$default" = debian:trixie ] || fail "the onboarding form's default: $default"
out=$(t tams create "$default" m1 2>&1) || fail "create $default m1: $out"
echo "created the onboarding default ($default) in $((SECONDS - t0)) s"
out=$(t tams create ubuntu u1 2>&1) && fail "ubuntu was created: $out"
grep -q 'not available in this build: ubuntu:lunar (the guest makes debian:bookworm, debian:trixie)' \
  <<<"$out" || fail "create ubuntu: $out"
echo "create ubuntu: $out"
t0=$SECONDS
out=$(t tams -m m1 cat /etc/os-release 2>&1) || fail "tams -m m1 cat /etc/os-release: $out"
grep -q '^VERSION_ID="13"' <<<"$out" && grep -q '^VERSION_CODENAME=trixie' <<<"$out" ||
  fail "m1's os-release: $out"
echo "first command $((SECONDS - t0)) s after create: Debian 13"
t0=$SECONDS
out=$(t tams create debian:trixie t1 2>&1) || fail "create debian:trixie t1: $out"
out=$(t tams -m t1 cat /etc/os-release 2>&1) || fail "tams -m t1 cat /etc/os-release: $out"
grep -q '^VERSION_CODENAME=trixie' <<<"$out" || fail "t1's os-release: $out"
out=$(t tams delete -f t1 2>&1) || fail "tams delete t1: $out"
echo "debian:trixie t1 made, ran cat /etc/os-release (Debian 13) and went in $((SECONDS - t0)) s"
[ "$(t tams -m m1 cat /proc/1/comm 2>&1)" = systemd ] ||
  fail "m1's PID 1 is $(t tams -m m1 cat /proc/1/comm 2>&1)"
[ "$(t tams -m m1 hostname 2>&1)" = m1 ] || fail "m1's host name: $(t tams -m m1 hostname 2>&1)"
out=$(t tams -m m1 id -un 2>&1)
[ "$out" = "$(id -un)" ] || fail "tams -m m1 id -un: $out"
echo "seen from the home" >"$pwhome/from-the-host"
out=$(t tams -m m1 ls /root 2>&1)
grep -qx from-the-host <<<"$out" || fail "the host's home in m1: $out"
out=$(t tams -m m1 systemctl is-system-running 2>&1) || true
grep -qxE 'running|degraded' <<<"$out" || fail "systemctl is-system-running: $out"
echo "m1: systemd as PID 1, host name m1, user $(id -un), the home, system $out"
t tams -m m1 sh -c 'echo written in m1 > /root/from-m1' || fail "write in m1"
[ "$(cat "$pwhome/from-m1" 2>&1)" = "written in m1" ] || fail "m1's write in the home"
t tams -m m1 sh -c 'echo kept > /var/tmp/kept' || fail "write in m1's root"

# The guest's files on the host: the service (root here) mounts the guest's NFS export on
# ~/Tamsider of its own home, in its own mount namespace. A host kernel without an NFS 4 client cannot mount
# it: the service then says so and claims no mount, and the export is read through the
# service's forward with libnfs (nfs-ls, nfs-cat) instead.
svc() { nsenter -t "$(holder)" -m "$@"; }
if grep -qw nfs4 /proc/filesystems; then
  began=$SECONDS
  until svc mountpoint -q "$home/Tamsider"; do
    [ $((SECONDS - began)) -lt 180 ] ||
      fail "~/Tamsider is not mounted: $(grep -i nfs "$home/.tamsider/log/vodu.log" | tail -5)
the guest's NFS log: $(s root@docker@tams 'tail -20 /var/log/tams/nfs.log' 2>&1)"
    sleep 2
  done
  svc grep " $home/Tamsider " /proc/mounts | grep -q ' nfs4 .*vers=4.0' ||
    fail "~/Tamsider: $(svc grep " $home/Tamsider " /proc/mounts)"
  tls() { svc ls "$home/Tamsider/$1" 2>&1; }
  tcat() { svc cat "$home/Tamsider/$1" 2>&1; }
  how="mounted on ~/Tamsider"
else
  command -v nfs-ls >/dev/null && command -v nfs-cat >/dev/null ||
    skip "the host kernel has no NFS 4 client and libnfs-utils is not installed"
  began=$SECONDS
  until grep -q 'NFS mount failed' "$home/.tamsider/log/vodu.log"; do
    [ $((SECONDS - began)) -lt 180 ] ||
      fail "the guest's export never reached the service: $(grep -i nfs \
        "$home/.tamsider/log/vodu.log" | tail -5)"
    sleep 2
  done
  grep -q 'NFS mounted' "$home/.tamsider/log/vodu.log" && fail "a mount was claimed"
  svc mountpoint -q "$home/Tamsider" && fail "~/Tamsider is a mount point"
  # The forward's port: the one of the service's loopback listeners that answers NFS.
  nfsport=
  for p in $(inside ss -ltnH | awk '$4 ~ /^127\.0\.0\.1:/ {sub(/.*:/, "", $4); print $4}'); do
    [ "$p" = 32222 ] && continue
    if inside timeout 60 nfs-ls "nfs://127.0.0.1/?version=4&nfsport=$p" >/dev/null 2>&1; then
      nfsport=$p
      break
    fi
  done
  [ -n "$nfsport" ] || fail "no loopback port of the service serves the export"
  tls() { inside timeout 60 nfs-ls "nfs://127.0.0.1/$1?version=4&nfsport=$nfsport" 2>&1 |
    awk '{print $NF}'; }
  tcat() { inside timeout 60 nfs-cat "nfs://127.0.0.1/$1?version=4&nfsport=$nfsport" 2>&1; }
  how="not mounted (no NFS 4 client in this kernel; one log line, no mount claimed), read over"
  how="$how 127.0.0.1:$nfsport with libnfs"
fi
out=$(tls "")
grep -qx m1 <<<"$out" && grep -qx docker <<<"$out" || fail "the export's top: $out"
grep -qx volumes <<<"$(tls docker)" || fail "no docker/volumes in the export: $(tls docker)"
out=$(tcat m1/var/tmp/kept)
[ "$out" = kept ] || fail "m1's file on the host: $out"
out=$(tcat m1/etc/hostname)
[ "$out" = m1 ] || fail "m1's /etc/hostname on the host: $out"
echo "the guest's files: NFS 4.0, $how; the top lists $(tls "" | tr '\n' ' '); m1's file read on" \
  "the host"

# An interactive shell: the terminal's size and its changes, vi.
tmux kill-server 2>/dev/null || true
export TMUX_TMPDIR=$work/tmux
mkdir -p "$TMUX_TMPDIR"
{
  echo '#!/bin/bash'
  printf 'HOME=%q TMPDIR=%q ip netns exec %q unshare -m sh -c %q %q %q %q %q -m m1\n' \
    "$home" "$work/tmp" "$ns" \
    'mount --bind "$0" "$1" && mount --bind "$2" /root && shift 2 && exec "$@"' \
    "$images" "$work/images" "$pwhome" "$work/bin/tams"
} >"$work/m1-shell"
chmod +x "$work/m1-shell"
tmux new-session -d -s m -x 100 -y 30 "$work/m1-shell"
pane() { tmux capture-pane -p -t m; }
until_pane() {  # until_pane REGEX: the pane shows it within 60 s
  local i
  for i in $(seq 1 120); do pane | grep -qE "$1" && return 0; sleep 0.5; done
  fail "the terminal never showed /$1/: $(pane)"
}
tmux send-keys -t m 'stty size' Enter
until_pane '^30 100$'
tmux resize-window -t m -x 120 -y 40
sleep 1
tmux send-keys -t m 'clear; stty size' Enter
until_pane '^40 120$'
tmux send-keys -t m 'vi /root/vi.txt' Enter
until_pane '~'
tmux send-keys -t m 'ihello from vi' Escape ':wq' Enter
for _ in $(seq 1 60); do [ -s "$pwhome/vi.txt" ] && break; sleep 0.5; done
[ "$(cat "$pwhome/vi.txt" 2>&1)" = "hello from vi" ] ||
  fail "vi wrote: $(cat "$pwhome/vi.txt" 2>&1)"
tmux send-keys -t m 'clear; tams-host stty size' Enter
until_pane '^40 120$'
tmux resize-window -t m -x 90 -y 25
sleep 1
tmux send-keys -t m 'clear; tams-host stty size' Enter
until_pane '^25 90$'
tmux send-keys -t m 'exit' Enter
tmux kill-server 2>/dev/null || true
echo "interactive: stty size 30x100, then 40x120 after the resize; vi wrote its file;" \
  "tams-host's terminal on the host has the window's size (40x120, then 25x90)"

# Host commands from the machine: over the host's SSH server, with the guest's key only.
out=$(t tams -m m1 tams-host sh -c 'echo "$SSH_CONNECTION"; hostname; id -un' 2>&1) ||
  fail "tams-host: $out"
[ "$out" = "::1 0 ::1 22
$(hostname)
$(id -un)" ] || fail "tams-host ran elsewhere: $out"
rc=0
t tams -m m1 tams-host sh -c 'exit 5' || rc=$?
[ "$rc" = 5 ] || fail "tams-host's exit status: $rc"
out=$(t tams -m m1 sh -c 'cd /mnt/mac/tmp && tams-host pwd' 2>&1)
[ "$out" = /tmp ] || fail "tams-host's working directory: $out"
rc=0
out=$(t tams -m m1 sh -c 'ssh-keygen -q -t ed25519 -N "" -f /var/tmp/k && ssh -F /dev/null \
  -i /var/tmp/k -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null 198.19.248.201 true' 2>&1) || rc=$?
[ "$rc" = 255 ] && grep -q 'Permission denied' <<<"$out" ||
  fail "the host SSH server and another key: status $rc: $out"
echo "tams-host in m1: runs on the host (id -un $(id -un)), exit status 5, working directory" \
  "/mnt/mac/tmp -> /tmp; another key: $out"

# The alias the service wrote: in the configuration OpenSSH reads (the account's home), naming
# the service's own home by its absolute path; nothing under HOME for ssh to miss.
grep -qxF "Include $home/.tamsider/ssh/config" "$pwhome/.ssh/config" ||
  fail "no Include of the service's snippet in the account's ~/.ssh/config:" \
    "$(cat "$pwhome/.ssh/config" 2>&1)"
grep -v '^ *#' "$home/.tamsider/ssh/config" | grep -q '~' &&
  fail "the snippet names a path under ~: $(cat "$home/.tamsider/ssh/config")"
[ ! -e "$home/.ssh/config" ] || fail "a configuration under HOME, which ssh never reads"
began=$SECONDS
until out=$(s tams true 2>&1); do
  [ $((SECONDS - began)) -lt 240 ] || fail "ssh tams does not answer: $out"
  sleep 2
done

out=$(s tams uname -a 2>&1) || fail "ssh tams uname -a: $out"
grep -q '^Linux ' <<<"$out" || fail "ssh tams uname -a: $out"
echo "ssh tams uname -a: $out"
# The host key came from the alias' own known-hosts file: nothing was learnt into the user's.
[ ! -e "$pwhome/.ssh/known_hosts" ] ||
  fail "ssh tams wrote ~/.ssh/known_hosts: $(cat "$pwhome/.ssh/known_hosts")"
grep -q '^\[127.0.0.1\]:32222,.* ssh-ed25519 ' "$home/.tamsider/ssh/known_hosts" ||
  fail "the alias' known hosts: $(cat "$home/.tamsider/ssh/known_hosts" 2>&1)"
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
out=$(s -F /dev/null -o UserKnownHostsFile="$home/.tamsider/ssh/known_hosts" \
  -o IdentitiesOnly=yes -i "$work/other" -p 32222 default@127.0.0.1 true 2>&1) || rc=$?
[ "$rc" = 255 ] && grep -q 'Permission denied' <<<"$out" ||
  fail "a key other than the user's: status $rc: $out"
echo "another key: $out"

# scp, 100 MiB each way; sftp.
head -c 100M /dev/urandom >"$work/big"
t0=$SECONDS
inside scp "${ssh_opts[@]}" -q "$work/big" tams:/var/tmp/big || fail "scp to the machine"
t1=$SECONDS
inside scp "${ssh_opts[@]}" -q tams:/var/tmp/big "$work/big.back" || fail "scp from the machine"
cmp "$work/big" "$work/big.back" || fail "the 100 MiB came back different"
out=$(s tams sha256sum /var/tmp/big | cut -d' ' -f1)
[ "$out" = "$(sha256sum "$work/big" | cut -d' ' -f1)" ] || fail "the machine's copy differs: $out"
echo "scp 100 MiB: to the machine in $((t1 - t0)) s, back in $((SECONDS - t1)) s, byte-exact"
printf 'ls -l /var/tmp/big\nget /var/tmp/big %s\n' "$work/big.sftp" >"$work/batch"
out=$(inside sftp "${ssh_opts[@]}" -b "$work/batch" tams 2>&1) || fail "sftp: $out"
cmp "$work/big" "$work/big.sftp" || fail "sftp: the file differs"
echo "sftp: ls and get"

# Each machine's own network: its address on the machines' subnet on eth0, reached from the guest
# and from another machine, with its own host name.
addr_of() {  # addr_of MACHINE: its IPv4 address on eth0
  t tams -m "$1" ip -4 -o addr show dev eth0 2>&1 | awk '{sub(/\/24$/, "", $4); print $4}'
}
out=$(t tams -m m1 ip -4 addr 2>&1) || fail "tams -m m1 ip -4 addr: $out"
grep -qE 'inet 198\.19\.249\.([4-9]|[1-9][0-9]+)/24 .*eth0' <<<"$out" || fail "m1's addresses: $out"
addr1=$(addr_of m1)
out=$(s root@docker@tams busybox ping -c 1 -W 10 "$addr1" 2>&1) || fail "the guest pings m1: $out"
out=$(t tams create debian:bookworm m3 2>&1) || fail "create debian:bookworm m3: $out"
grep -q '^VERSION_ID="12"' <<<"$(t tams -m m3 cat /etc/os-release 2>&1)" ||
  fail "m3's os-release: $(t tams -m m3 cat /etc/os-release 2>&1)"
[ "$(t tams -m m3 hostname 2>&1)" = m3 ] || fail "m3's host name: $(t tams -m m3 hostname 2>&1)"
addr3=$(addr_of m3)
[[ "$addr3" =~ ^198\.19\.249\.[0-9]+$ ]] && [ "$addr3" != "$addr1" ] ||
  fail "m3's address '$addr3' (m1's: $addr1)"
out=$(t tams -m m3 ping -c 1 -W 10 "$addr1" 2>&1) || fail "m3 pings m1: $out"
out=$(t tams -m m1 ping -c 1 -W 10 "$addr3" 2>&1) || fail "m1 pings m3: $out"
out=$(t tams delete -f m3 2>&1) || fail "tams delete m3: $out"
s root@docker@tams busybox ping -c 1 -W 3 "$addr3" >/dev/null 2>&1 &&
  fail "the deleted m3's address still answers"
echo "network: m1 is $addr1 on eth0, m3 $addr3; the guest reaches m1, m1 and m3 each other;" \
  "a deleted machine's address answers no more"

# The life of a machine.
state() { t tams list 2>/dev/null | awk -v n="$1" '$1 == n || $2 == n {print}'; }
out=$(t tams stop m1 2>&1) || fail "tams stop m1: $out"
state m1 | grep -qi stopped || fail "list after stop: $(t tams list 2>&1)"
s root@docker@tams busybox ping -c 1 -W 3 "$addr1" >/dev/null 2>&1 &&
  fail "the stopped m1's address still answers"
out=$(t tams start m1 2>&1) || fail "tams start m1: $out"
out=$(t tams -m m1 cat /var/tmp/kept 2>&1) || true
[ "$out" = kept ] || fail "m1's root lost a file over a restart: $out"
[ "$(addr_of m1)" = "$addr1" ] || fail "m1's address after a restart: $(addr_of m1) (was $addr1)"
out=$(t tams rename m1 m2 2>&1) || fail "tams rename m1 m2: $out"
[ "$(t tams -m m2 hostname 2>&1)" = m2 ] || fail "m2's host name: $(t tams -m m2 hostname 2>&1)"
[ "$(addr_of m2)" = "$addr1" ] || fail "m2's address after the rename: $(addr_of m2) (was $addr1)"
[ -z "$(state m1)" ] && state m2 | grep -qi running || fail "list after rename: $(t tams list 2>&1)"
out=$(tls "")
grep -qx m2 <<<"$out" && ! grep -qx m1 <<<"$out" || fail "the export after the rename: $out"
[ "$(tcat m2/var/tmp/kept)" = kept ] || fail "m2's file on the host"
out=$(t tams delete -f m2 2>&1) || fail "tams delete m2: $out"
[ -z "$(t tams list -q 2>&1)" ] || fail "list after delete: $(t tams list 2>&1)"
out=$(tls "")
! grep -qx m2 <<<"$out" || fail "the export after the delete: $out"
out=$(s root@docker@tams ls -A /var/lib/tams/machines 2>&1) || true
[ -z "$out" ] || fail "a deleted machine left its root behind: $out"
echo "stop (its address answers no more), start (the root and address kept), rename (host name" \
  "m2, the same address), delete (no root left): list follows"

out=$(t tamsctl stop 2>&1) || fail "tamsctl stop: $out"
passed=1
echo "PASS"
