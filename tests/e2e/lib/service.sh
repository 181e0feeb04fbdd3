# service.sh: the set-up that the end-to-end scripts which run the service under QEMU as root
# share. Source it (bash) after defining skip; it reads $build and $guest.
#
#   e2e_service WORK NSPREFIX KEEP   a work folder /tmp/WORK.XXXXXX ($work) with the service's
#       HOME $home, its lock $lock, the service and the tool in $work/bin, and the guest's build
#       seen at a path of the test's own ($images, bound on $work/images, which $assets names);
#       a network namespace $ns (NSPREFIX and the script's pid) with only loopback, up. At exit
#       the service is stopped (TERM, then KILL after 40 s), the namespace's processes killed
#       and the namespace removed, and, unless $passed is 1, the service's log kept as
#       BUILD/Testing/KEEP-vodu.log.
#   e2e_inside HOMEDIR ROOTDIR CMD...   runs CMD in the test's network namespace and in a mount
#       namespace of its own with the guest's build bound and ROOTDIR on /root (the account's
#       home in the password database), with HOME=HOMEDIR and TMPDIR=$work/tmp.
#   holder   the pid of the process that holds the service's lock, or nothing.

holder() { lslocks -n -o PID,PATH 2>/dev/null | awk -v p="$lock" '$2 == p {print $1; exit}'; }

e2e_cleanup() {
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
  [ "${passed:-}" = 1 ] || cp "$home/.tamsider/log/vodu.log" "$build/Testing/$e2e_keep-vodu.log" \
    2>/dev/null
  rm -rf "$work"
}

e2e_service() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  ns=$2$$
  e2e_keep=$3
  home=$work/home
  lock=$work/tmp/tamsider-vodu.lock
  trap e2e_cleanup EXIT
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  assets=$work/Resources/assets/release/amd64
  mkdir -p "$home" "$assets" "$work/bin" "$work/tmp"
  cp "$build/bin/vodu" "$build/bin/tamsctl" "$work/bin/"
  ln -s tamsctl "$work/bin/tams"
  # The guest's build, seen at a path of the test's own (the cache may sit under /root, which
  # the test's own account home covers in its namespace).
  images=$(dirname "$(readlink -f "$guest/kernel")")
  mkdir -p "$work/images"
  local f
  for f in kernel kernel.initrd rootfs.img data.img.tar swap.img.tar; do
    [ "$(dirname "$(readlink -f "$guest/$f")")" = "$images" ] || skip "$guest is not one build"
    ln -s "$work/images/$f" "$assets/$f"
  done
}

e2e_inside() {
  local homedir=$1 rootdir=$2
  shift 2
  HOME=$homedir TMPDIR=$work/tmp NO_COLOR=1 ip netns exec "$ns" unshare -m sh -c \
    'mount --bind "$0" "$1" && mount --bind "$2" /root && shift 2 && exec "$@"' \
    "$images" "$work/images" "$rootdir" "$@"
}
