#!/bin/bash
# host_folders_e2e.sh BUILD_DIR GUEST_DIR: the host's folders for a service without privilege, end
# to end. The service (BUILD_DIR/bin/vodu) runs as a user of the test's own (uid 54321, no
# capabilities, as setpriv leaves it; its passwd entry comes from an overlay of /etc in the
# service's mount namespace) and boots the Debian guest of GUEST_DIR under QEMU:
#   - the service takes virtiofs, virtiofsd in a user namespace of its own, and says so; where
#     this host caps virtiofsd's descriptors below what a tree needs (a hard limit under 65536 the
#     service may not raise), it takes 9p and says that instead, which the test checks against the
#     host's limit: a Unix socket and a FIFO a container makes in a bound folder then work or fail
#     with an error, never hang; and the service starts again with TAMS_VZF_SHARES=virtiofs for
#     the rest (the trees here are small);
#   - containers as root and as the user's uid on a bound host folder (tams-fsprobe): the user's
#     files show as the user's and others' as 65534, what they create is the user's on the host,
#     links, rename across folders, xattrs and mmap work, O_TMPFILE fails as the kernel says, and
#     a Unix socket and a FIFO work within a container and between two;
#   - the guest's root reads no host file that the user may not read.
# Everything runs in a network namespace of the test's own with only loopback. Exit 77 (skip)
# without root, QEMU or the peers, or where the kernel refuses user namespaces (the service then
# says so and takes 9p, which is checked before the skip).
set -euo pipefail
private_ssh=$(cd "$(dirname "$0")" && pwd)/lib/private_ssh.sh
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace and the test's user"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for t in docker socat setpriv unshare; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -x /usr/lib/qemu/virtiofsd ] || skip "virtiofsd (qemu-system-common) is not installed"
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ -e /bin/busybox ] || skip "busybox-static is not installed"
[ -x "$build/bin/tams-fsprobe" ] || skip "no $build/bin/tams-fsprobe"

uid=54321
work=$(mktemp -d /tmp/tams-hostfolders.XXXXXX)
chmod 755 "$work"
ns=tamshf$$
pid=
cleanup() {
  set +e
  stop_service
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  [ "${passed:-}" = 1 ] || cp "$work/vodu.log" "$build/Testing/host_folders_e2e-vodu.log" 2>/dev/null
  rm -rf "$work"
}
fail() { echo "FAIL: $*"; tail -30 "$work/vodu.log"; exit 1; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

home=$work/home
assets=$work/Resources/assets/release/amd64
mkdir -p "$home/.tamsider" "$assets" "$work/bin" "$work/tmp" "$work/etc-upper" "$work/etc-work"
cp "$build/bin/vodu" "$work/bin/vodu"
# The user must read the guest's files: links into the cache (which may lie under root's home)
# where it can, copies otherwise.
for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
  src=$(readlink -f "$guest/$f")
  ln "$src" "$assets/$f" 2>/dev/null || cp "$src" "$assets/$f"
done
echo '{"cpu": 2, "memory_mib": 2048}' >"$home/.tamsider/vmconfig.json"
cp /etc/passwd /etc/group "$work/etc-upper/"
echo "tamshf:x:$uid:$uid:Tamsider e2e user:$home:/bin/sh" >>"$work/etc-upper/passwd"
echo "tamshf:x:$uid:" >>"$work/etc-upper/group"
chown -R "$uid:$uid" "$home" "$work/tmp"
run=$home/.tamsider/run
export DOCKER_HOST=unix://$run/docker.sock
# The docker client as the user: the service's sockets answer their own user only.
d() { HOME=$home setpriv --reuid=$uid --regid=$uid --clear-groups timeout -k 3 120 docker "$@"; }

# start_service [ENV...]: the service as the user, without capabilities, until the engine answers.
start_service() {
  rm -rf "$home/.tamsider/data" "$run"
  # (root's ~/.ssh is the test's own: the service writes the alias's Include there)
  HOME=$home TMPDIR=$work/tmp ip netns exec "$ns" "$private_ssh" "$work/ssh" env "$@" \
    unshare -m sh -c "
    mount --make-rprivate / &&
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work /etc &&
    exec setpriv --reuid=$uid --regid=$uid --clear-groups --inh-caps=-all $work/bin/vodu" \
    >"$work/vodu.log" 2>&1 &
  pid=$!
  local began=$SECONDS
  until d version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || fail "the service ended"
    [ $((SECONDS - began)) -lt 600 ] || fail "the engine did not answer through docker.sock"
    sleep 1
  done
  echo "engine up after $((SECONDS - began)) s ($(grep -ao 'host files on /mnt/mac ([a-z0-9]*)' "$work/vodu.log" | tail -1))"
}
stop_service() {
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || { pid=; return 0; }
  kill -INT "$pid"; sleep 2; kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

# The containers' image: busybox, socat with its libraries, the share probe.
img=$work/img
mkdir -p "$img/bin" "$img/tmp"
cp /bin/busybox "$build/bin/tams-fsprobe" "$img/bin/"
for c in sh cat echo ls mkfifo stat sleep test timeout; do ln -s busybox "$img/bin/$c"; done
socat=$(command -v socat)
cp "$socat" "$img/bin/"
for l in $(ldd "$socat" | grep -o '/[^ ]*'); do
  mkdir -p "$img$(dirname "$l")"
  cp -L "$l" "$img$l"
done
import_image() { tar -C "$img" -c . | d import - tams-hf:local >/dev/null; }

data=$work/data
mkdir -p "$data"
# what the user may not read, and what others own
echo secret >"$data/secret"
chmod 600 "$data/secret"
echo theirs >"$data/theirs"
echo mine >"$data/mine"
chown "$uid:$uid" "$data" "$data/mine"

# socket_and_fifo DIR: a container makes a Unix socket and a FIFO in the bound folder DIR; each
# line is "NAME ok" or "NAME error ..." (tams-fsprobe), never a hang.
socket_and_fifo() {
  local out
  mkdir -p "$data/$1"
  chown "$uid:$uid" "$data/$1"
  out=$(d run --rm -v "$data":/src tams-hf:local tams-fsprobe "/src/$1") ||
    fail "the probe in a container on $1: $out"
  grep -q '^timeout' <<<"$out" && fail "a check hung in the container: $out"
  for name in socket fifo; do
    grep -Eq "^$name (ok|error E[A-Z]+ )" <<<"$out" || fail "no answer for $name: $out"
  done
  grep -E '^(socket|fifo) ' <<<"$out"
}

hard=$(setpriv --reuid=$uid --regid=$uid --clear-groups --inh-caps=-all sh -c 'ulimit -Hn')
start_service
import_image
if grep -aq 'directory shares over virtiofs (virtiofsd in a user namespace of its own' "$work/vodu.log"; then
  echo "the service without privilege took virtiofs: $(grep -ao 'directory shares over virtiofs.*' "$work/vodu.log" | tail -1)"
else
  why=$(grep -ao 'directory shares over 9p: .*' "$work/vodu.log" | tail -1)
  [ -n "$why" ] || fail "the service said nothing of its shares"
  grep -aq 'host files on /mnt/mac (9p)' "$work/vodu.log" || fail "the guest did not mount the 9p share"
  echo "9p: $(socket_and_fifo nine | tr '\n' ';')"
  case $why in
    *"user namespaces are refused"*)
      passed=1
      skip "this host refuses user namespaces to the service: $why" ;;
    *"virtiofsd could hold at most $hard open files (the hard limit)"*)
      [ "$hard" != unlimited ] && [ "$hard" -lt 65536 ] || fail "9p with a hard limit of $hard: $why"
      echo "the service took 9p as it should under this host's hard limit of $hard: $why"
      stop_service
      start_service TAMS_VZF_SHARES=virtiofs
      import_image
      grep -aq "directory shares over virtiofs (virtiofsd in a user namespace of its own, up to $hard open files)" \
        "$work/vodu.log" || fail "TAMS_VZF_SHARES=virtiofs: $(grep -a 'directory shares' "$work/vodu.log")" ;;
    *) fail "the service without privilege took 9p: $why" ;;
  esac
fi
grep -aq 'host files on /mnt/mac (virtiofs)' "$work/vodu.log" || fail "the guest did not mount virtiofs"

# Owners as on the host: the user's files are the user's, others' show as 65534.
out=$(d run --rm -v "$data":/src tams-hf:local stat -c '%n %u:%g %a' /src/mine /src/theirs)
[ "$out" = "/src/mine $uid:$uid 644
/src/theirs 65534:65534 644" ] || fail "owners in the container: $out"
# The guest's root reads nothing the user may not.
out=$(d run --rm -v "$data":/src tams-hf:local sh -c 'cat /src/secret 2>&1 || true')
case $out in *"Permission denied"*) ;; *) fail "root in a container read a file the user may not: $out" ;; esac
echo "owners as on the host; the container's root cannot read the user's unreadable file"

# The probe as root and as the user's uid.
want="create ok $uid:$uid 640
mkdir ok
symlink ok
hardlink ok
rename ok
tmpfile error EOPNOTSUPP (Operation not supported)
xattr ok
mmap ok
chmod ok
chown-self ok
socket ok
fifo ok"
mkdir -p "$data/r" "$data/u"
chown "$uid:$uid" "$data/r" "$data/u"
out=$(d run --rm -v "$data":/src tams-hf:local tams-fsprobe /src/r) || fail "probe as root: $out"
[ "$out" = "$want" ] || fail "the probe as the container's root: $out"
out=$(d run --rm -u "$uid:$uid" -v "$data":/src tams-hf:local tams-fsprobe /src/u) ||
  fail "probe as $uid: $out"
[ "$out" = "$want" ] || fail "the probe as uid $uid: $out"
for f in r/file u/file r/d2/moved r/sock r/fifo u/sock u/fifo; do
  [ "$(stat -c %u:%g "$data/$f")" = "$uid:$uid" ] ||
    fail "$f is $(stat -c %u:%g "$data/$f") on the host, not the user's"
done
[ "$(stat -c %a "$data/r/file")" = 604 ] || fail "r/file has mode $(stat -c %a "$data/r/file")"
[ -S "$data/r/sock" ] && [ -p "$data/r/fifo" ] || fail "no socket or FIFO on the host"
echo "the probe as root and as uid $uid: $(tr '\n' ';' <<<"$out")"

# A socket and a FIFO between two containers, as a dev server and its clients use them.
mkdir -p "$data/ipc"
chown "$uid:$uid" "$data/ipc"
d run -d --name server -v "$data":/src tams-hf:local \
  socat UNIX-LISTEN:/src/ipc/app.sock,fork SYSTEM:'echo served' >/dev/null
for _ in $(seq 1 100); do [ -S "$data/ipc/app.sock" ] && break; sleep 0.1; done
out=$(d run --rm -v "$data":/src tams-hf:local socat -T 10 - UNIX-CONNECT:/src/ipc/app.sock </dev/null) ||
  fail "a second container could not connect to the first's socket: $out"
[ "$out" = served ] || fail "the second container got '$out' from the socket"
d rm -f server >/dev/null
d run --rm -v "$data":/src tams-hf:local mkfifo /src/ipc/pipe
d run -d --name writer -v "$data":/src tams-hf:local sh -c 'echo through-the-fifo >/src/ipc/pipe' >/dev/null
out=$(d run --rm -v "$data":/src tams-hf:local timeout 30 cat /src/ipc/pipe) ||
  fail "reading the FIFO another container writes: $out"
[ "$out" = through-the-fifo ] || fail "the FIFO gave '$out'"
d rm -f writer >/dev/null
echo "a Unix socket and a FIFO in a bound host folder carry data between two containers"

passed=1
echo "PASS"
