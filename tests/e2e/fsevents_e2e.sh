#!/bin/bash
# fsevents_e2e.sh BUILD_DIR GUEST_DIR: the host's file changes in a container's bound folder, end
# to end, with the service (BUILD_DIR/bin/vodu) and the Debian guest of GUEST_DIR under QEMU. A
# host file in a bound folder is edited 100 times (in place, as an editor saves) while a container
# runs inotifywait -m on the file and, recursively, on its folder:
#   - every edit is seen by both of the container's watches within 1 s of the write, once;
#   - so is every edit of a file in a subfolder (seen through the subfolder's watch), and a file
#     made, moved and removed there shows as CREATE, MOVED_FROM and MOVED_TO, DELETE; a save by
#     rename over the old file shows as MOVED_TO, and the container reads the new bytes;
#   - inotifywait on the host, on the same file, sees exactly the host's own 100 changes (one
#     MODIFY and one CLOSE_WRITE each) and nothing else: the guest changes nothing on the host;
#   - the file's times stay those of the host's last write, and the container sees that time.
# The service runs twice: as root (fanotify's whole-disk stream) and as root without
# CAP_SYS_ADMIN (as a user without privilege: no fanotify, and the share's transport that such a
# service gets); each run says which transport the guest got.
#
# The service runs in a network namespace of the test's own with only loopback, with a HOME of its
# own. Exit 77 (skip) without root, QEMU or the peers.
set -euo pipefail
private_ssh=$(cd "$(dirname "$0")" && pwd)/lib/private_ssh.sh
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for t in docker inotifywait setpriv; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ -e /bin/busybox ] || skip "busybox-static is not installed"

work=$(mktemp -d /tmp/tams-fsevents.XXXXXX)
ns=tamsfse$$
pid=
hostwatch=
follow=
stop_service() {
  set +e
  [ -n "$follow" ] && kill "$follow" 2>/dev/null
  [ -n "$hostwatch" ] && kill "$hostwatch" 2>/dev/null
  follow= hostwatch=
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    timeout 60 docker rm -f watch >/dev/null 2>&1
    kill -INT "$pid"; sleep 2; kill -INT "$pid" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    kill -KILL "$pid" 2>/dev/null
  fi
  pid=
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  set -e
}
cleanup() {
  stop_service
  ip netns del "$ns" 2>/dev/null
  [ "${passed:-}" = 1 ] || cp "$work"/vodu-*.log "$build/Testing/" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && tail -30 "$log"; exit 1; }
ip netns add "$ns"
ip -n "$ns" link set lo up

# The containers' image: busybox and inotifywait with its libraries.
img=$work/img
mkdir -p "$img/bin" "$img/tmp"
cp /bin/busybox "$img/bin/"
for c in sh cat sleep stat; do ln -s busybox "$img/bin/$c"; done
b=$(command -v inotifywait)
cp "$b" "$img/bin/"
for l in $(ldd "$b" | grep -o '/[^ ]*'); do
  mkdir -p "$img$(dirname "$l")"
  cp -L "$l" "$img$l"
done
mkdir -p "$work/bin"
cp "$build/bin/vodu" "$work/bin/vodu"

# run NAME PREFIX...: one service run (PREFIX runs the service, e.g. setpriv), the edits, the checks.
run() {
  local name=$1; shift
  local home=$work/home-$name assets=$work/Resources/assets/release/amd64
  log=$work/vodu-$name.log
  mkdir -p "$home/.tamsider/config" "$assets"
  for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
    ln -sfn "$guest/$f" "$assets/$f"
  done
  export DOCKER_HOST=unix://$home/.tamsider/run/docker.sock
  # The native module's lines (the watch budget, the whole-disk stream) go to the service's log.
  # (root's ~/.ssh is the test's own: the service writes the alias's Include there)
  HOME=$home TMPDIR=$work TAMS_VZF_LOG=stderr ip netns exec "$ns" "$private_ssh" "$work/ssh" \
    "$@" "$work/bin/vodu" \
    >>"$log" 2>&1 &
  pid=$!
  local began=$SECONDS
  until timeout 5 docker version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || fail "$name: the service ended"
    [ $((SECONDS - began)) -lt 420 ] || fail "$name: the engine did not answer through docker.sock"
    sleep 1
  done
  local transport
  transport=$(grep -ao 'host files on /mnt/mac ([a-z0-9]*)' "$log" | tail -1 | grep -o '([a-z0-9]*)')
  echo "$name: engine up after $((SECONDS - began)) s, the share over $transport;" \
    "$(grep -aoE 'whole-disk stream off \([^)]*\)' "$log" | head -1 || echo 'whole-disk stream on fanotify')"
  tar -C "$img" -c . | timeout 120 docker import - tams-fse:local >/dev/null

  local dir=$work/proj-$name f
  f=$dir/edit.txt
  mkdir -p "$dir/sub/deeper"
  printf 'edit 000\n' >"$f"
  printf 'deep 000\n' >"$dir/sub/deeper/deep.txt"
  # The host's own watch of the file: every kind of change.
  inotifywait -q -m -e modify,attrib,close_write,move,create,delete,delete_self,move_self \
    --format '%e' "$f" >"$work/host-$name.ev" 2>/dev/null &
  hostwatch=$!
  timeout -k 3 120 docker run -d --name watch -v "$dir":/src tams-fse:local \
    inotifywait -m -r -e modify,close_write,attrib,move,create,delete --format '%w|%f|%e' \
    /src/edit.txt /src >/dev/null
  docker logs -f watch >"$work/cont-$name.ev" 2>&1 &
  follow=$!
  local ok=
  for _ in $(seq 1 300); do
    grep -q "Watches established" "$work/cont-$name.ev" && { ok=1; break; }
    sleep 0.2
  done
  [ -n "$ok" ] || fail "$name: inotifywait in the container never watched: $(tail -3 "$work/cont-$name.ev")"
  # The guest's agent asks the host to watch the folder once it sees the container running.
  ok=
  for _ in $(seq 1 300); do
    grep -qaF "host folder $dir watched" "$log" && { ok=1; break; }
    sleep 0.1
  done
  [ -n "$ok" ] || fail "$name: the agent never had the host watch $dir"
  sleep 0.5

  # seen PATTERN... : waits up to 1 s from t0 until each pattern has n lines in the container's
  # events; records the latency.
  local t0 t1 lat worst=0 n
  seen() {
    local p ok
    while :; do
      ok=1
      for p in "$@"; do
        [ "$(grep -c "$p" "$work/cont-$name.ev" || true)" -ge "$n" ] || { ok=; break; }
      done
      [ -n "$ok" ] && break
      t1=$(date +%s%N)
      [ $(( (t1 - t0) / 1000000 )) -lt 1000 ] || return 1
      sleep 0.02
    done
    t1=$(date +%s%N)
    lat=$(( (t1 - t0) / 1000000 ))
    [ "$lat" -gt "$worst" ] && worst=$lat
    return 0
  }
  # 100 edits in place, each one write of the same length: one MODIFY and one CLOSE_WRITE on the
  # host. The next edit comes once the container saw this one in both of its watches.
  local i mtime ctime
  for i in $(seq 1 100); do
    n=$i
    t0=$(date +%s%N)
    printf 'edit %03d\n' "$i" 1<>"$f"
    mtime=$(stat -c %.9Y "$f")
    ctime=$(stat -c %.9Z "$f")
    seen '^/src/edit.txt||MODIFY$' '^/src/|edit.txt|MODIFY$' ||
      fail "$name: edit $i not seen in the container within 1 s: $(tail -4 "$work/cont-$name.ev")"
  done
  # A subfolder's file, and a file made, moved and removed there.
  local deep=$dir/sub/deeper
  for i in $(seq 1 10); do
    n=$i
    t0=$(date +%s%N)
    printf 'deep %03d\n' "$i" 1<>"$deep/deep.txt"
    seen '^/src/sub/deeper/|deep.txt|MODIFY$' ||
      fail "$name: edit $i of a subfolder's file not seen within 1 s: $(tail -4 "$work/cont-$name.ev")"
  done
  n=1
  t0=$(date +%s%N)
  echo new >"$deep/new.txt"
  seen '^/src/sub/deeper/|new.txt|CREATE$' || fail "$name: no CREATE of new.txt: $(tail -4 "$work/cont-$name.ev")"
  t0=$(date +%s%N)
  mv "$deep/new.txt" "$deep/moved.txt"
  seen '^/src/sub/deeper/|new.txt|MOVED_FROM$' '^/src/sub/deeper/|moved.txt|MOVED_TO$' ||
    fail "$name: no move of new.txt: $(tail -4 "$work/cont-$name.ev")"
  t0=$(date +%s%N)
  rm "$deep/moved.txt"
  seen '^/src/sub/deeper/|moved.txt|DELETE$' || fail "$name: no DELETE of moved.txt: $(tail -4 "$work/cont-$name.ev")"
  # A save that writes a new file and renames it over the old one: the container sees the move
  # and reads the new bytes at once.
  printf 'old\n' >"$deep/saved.txt"
  t0=$(date +%s%N)
  seen '^/src/sub/deeper/|saved.txt|CREATE$' || fail "$name: no CREATE of saved.txt"
  timeout 60 docker exec watch cat /src/sub/deeper/saved.txt >/dev/null
  t0=$(date +%s%N)
  printf 'new\n' >"$deep/.saved.txt.tmp" && mv "$deep/.saved.txt.tmp" "$deep/saved.txt"
  seen '^/src/sub/deeper/|saved.txt|MOVED_TO$' || fail "$name: no MOVED_TO of saved.txt: $(tail -4 "$work/cont-$name.ev")"
  [ "$(timeout 60 docker exec watch cat /src/sub/deeper/saved.txt)" = new ] ||
    fail "$name: after the save the container reads '$(timeout 60 docker exec watch cat /src/sub/deeper/saved.txt)'"
  sleep 2
  kill "$hostwatch"; wait "$hostwatch" 2>/dev/null || true
  hostwatch=
  local modify close other
  modify=$(grep -c '^MODIFY$' "$work/host-$name.ev" || true)
  close=$(grep -c '^CLOSE_WRITE,CLOSE$' "$work/host-$name.ev" || true)
  other=$(grep -vcE '^(MODIFY|CLOSE_WRITE,CLOSE)$' "$work/host-$name.ev" || true)
  [ "$modify" = 100 ] && [ "$close" = 100 ] && [ "$other" = 0 ] ||
    fail "$name: the host's inotifywait saw $modify MODIFY, $close CLOSE_WRITE and $other others: $(sort "$work/host-$name.ev" | uniq -c | tr '\n' ' ')"
  # Each edit once per watch in the container: nothing came back a second time.
  local seen_file seen_dir
  seen_file=$(grep -c '^/src/edit.txt||MODIFY$' "$work/cont-$name.ev" || true)
  seen_dir=$(grep -c '^/src/|edit.txt|MODIFY$' "$work/cont-$name.ev" || true)
  [ "$seen_file" = 100 ] && [ "$seen_dir" = 100 ] ||
    fail "$name: the container saw $seen_file modifications of the file, $seen_dir in its folder"
  [ "$(stat -c %.9Y "$f")" = "$mtime" ] && [ "$(stat -c %.9Z "$f")" = "$ctime" ] ||
    fail "$name: the file's times changed after the host's last write: $mtime $ctime -> $(stat -c '%.9Y %.9Z' "$f")"
  local guest_mtime
  guest_mtime=$(timeout 60 docker exec watch stat -c %Y /src/edit.txt)
  [ "$guest_mtime" = "${mtime%.*}" ] || fail "$name: the container sees mtime $guest_mtime, the host's is $mtime"
  [ "$(timeout 60 docker exec watch cat /src/edit.txt)" = "edit 100" ] ||
    fail "$name: the container reads $(timeout 60 docker exec watch cat /src/edit.txt)"
  echo "$name: 100 edits (and 10 in a subfolder, a create, a move, a removal, a save by rename)" \
    "seen in the" \
    "container, the slowest after $worst ms; the host saw" \
    "$modify MODIFY and $close CLOSE_WRITE, nothing else; the file's times are the host's"
  stop_service
}

run root
run unprivileged setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin --
passed=1
