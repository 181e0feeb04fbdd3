#!/bin/bash
# interactive_e2e.sh BUILD_DIR GUEST_DIR: containers with a terminal, typed as a user types them.
# The service (BUILD_DIR/bin/vodu) boots the Debian guest of GUEST_DIR under QEMU, and the docker
# client on this machine, in a real terminal (a tmux pane of 100x30), runs:
#   - docker run -it: the shell's stty size is the pane's, and follows a resize of the window;
#     Ctrl-C stops a sleep (status 130); `exit 3` gives docker status 3;
#   - docker exec -it into a running container: the same;
#   - docker attach to a container started with -dit: the pane's size, `exit 3` gives status 3;
#   - docker run -t without -i: the command sees the pane's size and its status is docker's.
# Twice: the service as root, and as a user without privilege (nobody, with its own home), whose
# guest gets the host's files through another transport; the engine's console sockets must not
# depend on either. Each leg runs in a network namespace of the test's own with only loopback.
# Exit 77 (skip) without root, QEMU or the peers.
set -euo pipefail
private_ssh=$(cd "$(dirname "$0")" && pwd)/lib/private_ssh.sh
build=$(cd "$1" && pwd)
guest=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace and the second user"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
for t in docker tmux setpriv; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -e "$guest/kernel" ] && [ -e "$guest/rootfs.img" ] || skip "no guest in $guest"
[ -e /bin/busybox ] || skip "busybox-static is not installed"
nobody=$(id -u nobody 2>/dev/null) || skip "no user nobody"

work=$(mktemp -d /tmp/tams-interactive.XXXXXX)
chmod 755 "$work"
ns=tamsit$$
pid=
leg=
export TMUX_TMPDIR=$work/tmux
mkdir -p "$TMUX_TMPDIR"
stop_service() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    as timeout 60 docker rm -f box att >/dev/null 2>&1
    kill -INT "$pid"; sleep 2; kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=
}
cleanup() {
  set +e
  tmux kill-server 2>/dev/null
  stop_service
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  if [ "${passed:-}" != 1 ] && [ -n "$leg" ]; then
    cp "$work/$leg/vodu.log" "$build/Testing/interactive_e2e-$leg-vodu.log" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($leg): $*"
  tail -30 "$work/$leg/vodu.log"
  exit 1
}
ip netns add "$ns"
ip -n "$ns" link set lo up

# The containers' image: busybox.
img=$work/img
mkdir -p "$img/bin" "$img/tmp"
cp /bin/busybox "$img/bin/"
for c in sh echo cat sleep stty; do ln -s busybox "$img/bin/$c"; done

# as CMD...: runs the command as the leg's user, with its docker endpoint.
as() {
  if [ "$leg" = user ]; then
    env DOCKER_HOST="$DOCKER_HOST" HOME="$home" setpriv --reuid="$nobody" --regid="$nobody" \
      --clear-groups "$@"
  else
    "$@"
  fi
}
d() { as timeout -k 3 120 docker "$@"; }

# A terminal: tty NAME CMD... runs the command (as the leg's user) in a tmux pane of 100x30; its
# status goes to NAME.status and the pane stays, with what it showed, until the server ends.
cat >"$work/tty-run" <<'EOF'
#!/bin/bash
status=$1
shift
rc=0
"$@" || rc=$?
echo "$rc" >"$status"
exec sleep 600
EOF
chmod +x "$work/tty-run"
tty() {
  local name=$1
  shift
  rm -f "$work/$name.status"
  local runas=()
  [ "$leg" = user ] && runas=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups)
  tmux new-session -d -s "$name" -x 100 -y 30 \
    env DOCKER_HOST="$DOCKER_HOST" HOME="$home" "$work/tty-run" "$work/$name.status" \
    "${runas[@]}" docker "$@"
}
pane() { tmux capture-pane -p -t "$1"; }
until_pane() {  # until_pane NAME REGEX: the pane shows it within 60 s
  local i
  for i in $(seq 1 120); do pane "$1" | grep -qE "$2" && return 0; sleep 0.5; done
  fail "the terminal of $1 never showed /$2/: $(pane "$1")"
}
status_of() {  # status_of NAME: the status its docker command ended with, within 60 s
  local i
  for i in $(seq 1 120); do
    [ -s "$work/$1.status" ] && { cat "$work/$1.status"; return 0; }
    sleep 0.5
  done
  fail "the docker command of $1 never ended: $(pane "$1")"
}
# until_size NAME ROWS COLS: the shell in the pane of NAME says that size within 60 s. The
# client sets the size once the container runs (the engine's API takes none at creation), so a
# shell that starts at once may see 0 0 first.
until_size() {
  local i
  for i in $(seq 1 30); do
    tmux send-keys -t "$1" "clear; stty size" Enter
    sleep 2
    pane "$1" | grep -qE "^$2 $3\$" && return 0
  done
  fail "the terminal of $1 never had the size $2 $3: $(pane "$1")"
}
# shell_checks NAME: a shell in the pane of NAME: its size, a resize, Ctrl-C, exit 3.
shell_checks() {
  local name=$1
  until_size "$name" 30 100
  tmux resize-window -t "$name" -x 120 -y 40
  until_size "$name" 40 120
  tmux send-keys -t "$name" 'clear; sleep 100' Enter
  sleep 1
  tmux send-keys -t "$name" C-c
  tmux send-keys -t "$name" 'echo "sleep ended: $?"' Enter
  until_pane "$name" '^sleep ended: 130$'
  tmux send-keys -t "$name" 'exit 3' Enter
  local rc
  rc=$(status_of "$name")
  [ "$rc" = 3 ] || fail "docker's status after exit 3 in $name: $rc: $(pane "$name")"
}

# run_leg NAME: one service (as root, or as nobody), the checks, the service stopped.
run_leg() {
  leg=$1
  local dir=$work/$leg
  home=$dir/home
  local assets=$dir/Resources/assets/release/amd64
  mkdir -p "$home" "$assets" "$dir/bin" "$dir/tmp"
  cp "$build/bin/vodu" "$dir/bin/vodu"
  # The user without privilege cannot follow links into root's cache: hard links of the files
  # (copies where the cache is on another file system).
  local f real
  for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
    real=$(readlink -f "$guest/$f")
    ln "$real" "$assets/$f" 2>/dev/null || cp "$real" "$assets/$f"
  done
  local runas=()
  if [ "$leg" = user ]; then
    chown -R "$nobody:$nobody" "$home" "$dir/tmp"
    runas=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups)
  fi
  export DOCKER_HOST=unix://$home/.tamsider/run/docker.sock
  # (root's ~/.ssh is the test's own: the service writes the alias's Include there)
  HOME=$home TMPDIR=$dir/tmp ip netns exec "$ns" "$private_ssh" "$dir/ssh" "${runas[@]}" \
    "$dir/bin/vodu" \
    >>"$dir/vodu.log" 2>&1 &
  pid=$!
  local began=$SECONDS
  until d version --format '{{.Server.APIVersion}}' >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || fail "the service ended"
    [ $((SECONDS - began)) -lt 420 ] || fail "the engine did not answer through docker.sock"
    sleep 1
  done
  echo "$leg: engine up after $((SECONDS - began)) s ($(grep -o 'directory shares over [^:]*' \
    "$dir/vodu.log" | head -1 || true))"
  tar -C "$img" -c . | d import - tams-it:local >/dev/null

  tty run run --rm -it tams-it:local sh
  until_pane run '^/ #'
  shell_checks run
  echo "$leg: docker run -it: stty size 30 100, 40 120 after the resize; Ctrl-C ended a sleep" \
    "(130); exit 3 gave status 3"

  d run -d --name box tams-it:local sleep 1000 >/dev/null
  tty exec exec -it box sh
  until_pane exec '^/ #'
  shell_checks exec
  echo "$leg: docker exec -it: the same"

  d run -dit --name att tams-it:local sh >/dev/null
  tty attach attach att
  until_size attach 30 100
  tmux send-keys -t attach 'exit 3' Enter
  local rc
  rc=$(status_of attach)
  [ "$rc" = 3 ] || fail "docker attach's status after exit 3: $rc: $(pane attach)"
  [ "$(d inspect -f '{{.State.ExitCode}}' att)" = 3 ] || fail "att's exit code is not 3"
  echo "$leg: docker attach: stty size 30 100, exit 3 gave status 3"

  tty onlyt run --rm -t tams-it:local sh -c 'sleep 3; stty size; exit 4'
  rc=$(status_of onlyt)
  [ "$rc" = 4 ] || fail "docker run -t's status: $rc: $(pane onlyt)"
  pane onlyt | grep -qE '^30 100' || fail "docker run -t saw another size: $(pane onlyt)"
  echo "$leg: docker run -t: stty size 30 100, status 4"

  tmux kill-server 2>/dev/null || true
  d rm -f box att >/dev/null
  stop_service
}

run_leg root
run_leg user
passed=1
echo "PASS"
