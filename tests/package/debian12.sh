#!/bin/bash
# debian12.sh SOURCE_DIR BUILD_DIR CLIENT
#
# The Debian package on a fresh Debian 12 machine: scripts/package builds tamsider_*.deb (TAMS_DEB
# names one already built instead), mmdebstrap makes a clean Debian 12 root and systemd-nspawn
# boots it (-b: its own systemd runs the privileged helper's units and logind the user's session),
# in a network namespace of its own with only loopback. Inside:
#   - `apt-get install ./tamsider_*.deb` as root, then as the normal user "tester" (a member of
#     "sudo", with a polkit rule that answers pkexec for the helper's install, as an
#     administrator's password would): `tamsctl start` (the package's guest under QEMU TCG), the
#     service's host setup installing the helper through pkexec and linking /usr/local/bin/docker
#     and /run/docker.sock, `docker run --rm busybox:local echo ok` through the `tamsider`
#     context without DOCKER_HOST, `docker-compose version`, `kubectl version --client`, and no
#     dangling link under ~/.tamsider/bin or ~/.docker;
#   - `docker-compose up` of a project, `tamsctl create debian m1` and a command in it, `ssh tams
#     true`, from the container's own network side (through the TAPs the helper made for the
#     user's service) `curl` and `ping` of a container on a network tester made (by its IPv4 and
#     its IPv6 address) and `ping` of m1, that network's routes gone after `docker network rm`,
#     and the application `tamsider` in a real window under Xvfb, whose screenshot is kept in
#     BUILD_DIR/Testing/package_debian12-screenshot.png;
#   - the polkit action of the helper's install known to polkit (pkaction, pkcheck);
#   - the installed helper in its unit: a host-bridge TAP for the user, the NFS mount route on
#     the user's own ~/Tamsider (and its refusal of another folder), an unsigned update
#     refused, a client outside /opt/tamsider/bin refused (CLIENT, the service's helper client of
#     tests/privhelper, copied in as /opt/tamsider/bin/tamsider, the second client the helper
#     serves, and elsewhere), `systemd-analyze security` of the installed units, and
#     `tamsider-privhelper uninstall` removing every file its install wrote;
#   - the upgrade to a second package whose helper changed (a build of a copy of the sources
#     with one line added to the helper's unit, signed with the same key): apt-get installs it
#     over the first, the installed helper takes the new build and its unit through its update
#     route at the next client's request and serves again; then `apt-get remove` (the helper
#     goes) and `apt-get purge`: nothing of the package is left but the user's own files.
#
# The root is built once per set of inputs (the packages it holds, the package's dependencies,
# the apt sources) and kept under ${TAMS_PACKAGE_ROOT_CACHE:-~/.cache/tamsider/debian12-root}
# /<hash>; the package's dependencies are installed into it there (apt-get satisfy), so the
# booted root needs no network and `apt-get install ./tamsider_*.deb` finds every dependency in
# place. Each run boots an overlay of the cached root and throws the overlay away.
#
# Exit 77 (skip) without root, mmdebstrap, systemd-nspawn or a Debian mirror for a root not yet
# cached.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
client=$3
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (mmdebstrap's root mode, systemd-nspawn, mounts)"
for t in mmdebstrap systemd-nspawn nsenter dpkg-deb apt-get perl curl; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -x /bin/busybox ] || skip "busybox-static is not installed (the image run in the guest)"
[ -x "$client" ] || skip "no helper client $client"

t0=$(date +%s)
step() { echo "[$(($(date +%s) - t0))s] $*"; }
work=$(mktemp -d /var/tmp/tams-deb12.XXXXXX)
nspawn_pid=
leader=
merged=$work/merged
fails=0
passed=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

cleanup() {
  set +e
  cp "$merged/home/tester/.tamsider/log/vodu.log" "$work/vodu.log" 2>/dev/null
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the container's systemd to power off; what does not end in time is killed.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 1; done
    # The container's init first: its end ends every process of the container.
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  if [ "$passed" != 1 ]; then
    mkdir -p "$build/Testing"
    # What a failed run leaves for a look: the console, the service's log and the helper's.
    for f in console.log vodu.log helper.log package.log package.out client.log apt.log b2.log app.log \
             app-run.log apt2.log remove.log purge.log; do
      [ -f "$work/$f" ] && cp "$work/$f" "$build/Testing/package_debian12-$f"
    done
  fi
  mountpoint -q "$merged" && umount -l "$merged"
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# 1. The package.
if [ -n "${TAMS_DEB:-}" ]; then
  deb=$(cd "$(dirname "$TAMS_DEB")" && pwd)/$(basename "$TAMS_DEB")
else
  step "scripts/package (build directory $build/package)"
  rm -f "$build"/tamsider_*_amd64.deb
  # Beside the other tests of a run: a few compilers at a time, not one per processor.
  if ! CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6} TAMS_BUILD_DIR=$build/package \
       "$src/scripts/package" "$build" > "$work/package.out" 2> "$work/package.log"; then
    # The compiler's complaints are on standard output, the script's own words on its error.
    grep -E -B2 -A8 'error|FAILED' "$work/package.out" | tail -n 40
    tail -n 20 "$work/package.log"
    echo "FAIL: scripts/package"
    exit 1
  fi
  deb=$(tail -n 1 "$work/package.out")
fi
[ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }
step "package $(basename "$deb") ($(du -h "$deb" | cut -f1))"

# 1b. The second package: the first one with the helper of a copy of the sources whose unit has
# one line more, built and signed with the first one's key, under a higher package version.
key=${TAMS_PACKAGE_KEY:-$build/package/privhelper-local-key.pem}
[ -f "$key" ] || { echo "FAIL: no signing key $key of the package's helper (TAMS_PACKAGE_KEY)"; exit 1; }
want_fp=$(openssl pkey -in "$key" -pubout -outform DER | sha256sum | cut -c1-16)
[ "$(dpkg-deb -f "$deb" Tamsider-Helper-Key)" = "$want_fp" ] &&
  ok "the control file names the helper's key $want_fp" ||
  bad "Tamsider-Helper-Key: '$(dpkg-deb -f "$deb" Tamsider-Helper-Key)', the key is $want_fp"
step "the second package (a changed helper)"
mkdir -p "$work/src2"
(cd "$src" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$src" && xargs -0 cp -a --parents -t "$work/src2")
echo "# The second build of the package test." >> "$work/src2/privhelper/tamsider-privhelper.service"
if ! { cmake -S "$work/src2" -B "$work/b2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DTAMS_PRIVHELPER_SIGNING_KEY="$key" &&
       cmake --build "$work/b2" --target tamsider-privhelper -j"$(nproc)"; } > "$work/b2.log" 2>&1; then
  tail -n 30 "$work/b2.log"
  echo "FAIL: the second build of the helper"
  exit 1
fi
dpkg-deb -R "$deb" "$work/deb2root"
cp "$work/b2/bin/tamsider-privhelper" "$work/b2/bin/tamsider-privhelper.sig" \
  "$work/deb2root/opt/tamsider/bin/"
version1=$(dpkg-deb -f "$deb" Version)
sed -i "s/^Version: .*/Version: ${version1}+1/" "$work/deb2root/DEBIAN/control"
deb2=$work/tamsider_${version1}+1_amd64.deb
dpkg-deb -Zzstd --root-owner-group --build "$work/deb2root" "$deb2" > /dev/null
rm -rf --one-file-system "$work/deb2root" "$work/src2"
helper2_sha=$(sha256sum "$work/b2/bin/tamsider-privhelper" | cut -d' ' -f1)
step "second package $(basename "$deb2")"

# 2. The clean root, cached.
sources=${TAMS_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources}
[ -f "$sources" ] || sources=/etc/apt/sources.list
suite=bookworm
# What a fresh Debian 12 machine has beyond minbase that this run uses: systemd as init, the
# system bus, logind sessions, ip (to look at the TAP).
base_packages=(systemd-sysv dbus libpam-systemd iproute2 procps xvfb xauth)
# Everything the package declares, so that its installation needs no network.
deps=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
cache=${TAMS_PACKAGE_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsider/debian12-root}
hash=$({ echo "$suite ${base_packages[*]}"; echo "$deps"; echo "$recommends";
         grep -v '^[[:space:]]*#' "$sources"; } | sha256sum | cut -c1-20)
root=$cache/$hash
if [ ! -f "$root/complete" ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit} /^deb / {print $2; exit}' "$sources")
  if ! curl -fsS --max-time 20 -o /dev/null "$mirror/dists/$suite/Release"; then
    skip "no Debian mirror reachable at $mirror for a root not yet cached"
  fi
  step "mmdebstrap $suite minbase (${base_packages[*]}) and the package's dependencies"
  mkdir -p "$cache/debs"
  exec 8>"$cache/.lock"
  flock -w 1200 8 || { echo "FAIL: the root cache stays locked"; exit 1; }
  if [ ! -f "$root/complete" ]; then
    rm -rf --one-file-system "$cache"/.build.*
    tmp=$(mktemp -d "$cache/.build.XXXXXX")
    printf '%s, %s\n' "$deps" "$recommends" > "$tmp/deps"
    # Downloaded packages are kept in the cache's debs/ and offered to apt again next time.
    if ! timeout 1500 mmdebstrap --mode=root --variant=minbase --format=directory \
        --include="$(IFS=,; echo "${base_packages[*]}")" \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
        --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-include=/usr/share/doc/*/copyright' \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="sync-in $cache/debs /var/cache/apt/archives" \
        --customize-hook="copy-in $tmp/deps /tmp" \
        --customize-hook='chroot "$1" sh -c "DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q --no-install-recommends \"\$(cat /tmp/deps)\""' \
        --customize-hook="sync-out /var/cache/apt/archives $cache/debs" \
        --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb "$1"/tmp/deps' \
        --customize-hook='rm -f "$1/etc/machine-id" "$1/etc/hostname"; : > "$1/etc/machine-id"' \
        "$suite" "$tmp/root" "$sources" > "$work/mmdebstrap.log" 2>&1; then
      tail -n 30 "$work/mmdebstrap.log"
      rm -rf --one-file-system "$tmp"
      echo "FAIL: mmdebstrap"
      exit 1
    fi
    mv -T "$tmp/root" "$root.new" && mv -T "$root.new" "$root" && touch "$root/complete"
    rm -rf --one-file-system "$tmp"
    # Roots of older inputs go.
    find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype posix-extended \
      -regex '.*/[0-9a-f]{20}' ! -name "$hash" -exec rm -rf --one-file-system {} +
  fi
  exec 8>&-
fi
step "root $root ($(du -sh "$root" | cut -f1))"

# 3. Boot an overlay of it.
mkdir -p "$work/upper" "$work/ovl" "$merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/ovl" "$merged"
rm -f "$merged/complete"
mkdir -p "$merged/mnt/deb"
# The user, an administrator, and the answer an administrator would give to pkexec for the
# helper's install (polkit's standard rule; no agent runs).
chroot "$merged" useradd -m -s /bin/bash -G sudo tester
cat > "$merged/etc/polkit-1/rules.d/50-package-test.rules" <<'EOF'
polkit.addRule(function(action, subject) {
  if (action.id == "dev.tamsider.privhelper.install" && subject.user == "tester" &&
      action.lookup("program") == "/opt/tamsider/bin/tamsider-privhelper") {
    return polkit.Result.YES;
  }
});
EOF
machine=tamspkg$$
systemd-nspawn --quiet -D "$merged" --machine="$machine" --register=no --keep-unit -b \
  --private-network --bind-ro="$(dirname "$deb"):/mnt/deb" --console=read-only \
  > "$work/console.log" 2>&1 < /dev/null &
nspawn_pid=$!
leader=
for _ in $(seq 100); do
  leader=$(ps --ppid "$nspawn_pid" -o pid= 2>/dev/null | head -n 1 | tr -d ' ' || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { tail -n 20 "$work/console.log"; echo "FAIL: systemd-nspawn did not start"; exit 1; }
# Commands in the container, as root, with a clean environment and a time limit.
ct() {
  local limit=$1
  shift
  timeout "$limit" nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb "$@"
}
# A login of the normal user (pam_systemd: a logind session with its runtime directory).
as_user() {
  local limit=$1
  shift
  ct "$limit" runuser -l tester -c "$*"
}
# The manager's bus comes up a moment after its start (until then the answer is "offline" or
# nothing, longer on a loaded machine); then it says when the boot is done.
state=
for _ in $(seq 120); do
  state=$(ct 120 systemctl is-system-running --wait 2>/dev/null || true)
  case "$state" in "" | offline) sleep 1 ;; *) break ;; esac
done
case "$state" in
  running) ;;
  degraded) echo "(failed units: $(ct 30 systemctl --failed --plain --no-legend | tr '\n' ' '))" ;;
  *) tail -n 20 "$work/console.log"; echo "FAIL: the container did not boot: $state"; exit 1 ;;
esac
step "booted ($state)"
# The user's manager stays between the logins of this test, as in a desktop session.
ct 30 loginctl enable-linger tester
# Debian's udev makes /dev/net/tun 0666; systemd-nspawn gives it as 0600.
ct 10 chmod 666 /dev/net/tun

# What the package and its helper may touch, before and after: after its purge, nothing of
# theirs is left in these folders.
snapshot() {
  ct 60 sh -c 'find /opt /etc/systemd/system /usr/local /usr/share/polkit-1/actions /run/tamsider \
    /run/docker.sock -xdev 2>/dev/null | sort'
}
snapshot > "$work/files.pre"

# 4. The package.
step "apt-get install ./$(basename "$deb")"
if ct 900 sh -c "cd /mnt/deb && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$deb")" \
    > "$work/apt.log" 2>&1; then
  ok "apt-get install ./$(basename "$deb")"
else
  tail -n 30 "$work/apt.log"
  echo "FAIL: apt-get install"
  exit 1
fi
ct 10 getent group tamsider >/dev/null && ok "group tamsider" || bad "no group tamsider"
# The action pkexec runs the helper's install under, known to polkit with its defaults.
out=$(ct 30 pkaction --action-id dev.tamsider.privhelper.install --verbose 2>&1 || true)
[[ $out == *"implicit active:   auth_admin_keep"* && $out == *"Tamsider asks to install its helper"* ]] &&
  ok "pkaction knows dev.tamsider.privhelper.install (auth_admin_keep)" || bad "pkaction: $out"

# 5. The user's first start.
mkdir -p "$merged/home/tester/bb/bin" "$merged/home/tester/bb/tmp"
chmod 1777 "$merged/home/tester/bb/tmp"
cp /bin/busybox "$merged/home/tester/bb/bin/"
for c in sh echo httpd; do ln -s busybox "$merged/home/tester/bb/bin/$c"; done
ct 10 chown -R tester:tester /home/tester/bb
step "tamsctl start (the guest under QEMU TCG)"
if as_user 900 tamsctl start > "$work/start.log" 2>&1; then
  ok "tamsctl start"
else
  tail -n 20 "$work/start.log"
  bad "tamsctl start"
fi
cp "$merged/home/tester/.tamsider/log/vodu.log" "$work/vodu.log" 2>/dev/null || true
step "started"
# Host setup runs a little after the start (the application would ask for it at once): the
# helper's install through pkexec, then the links.
for _ in $(seq 180); do
  [ -L "$merged/usr/local/bin/docker" ] && ct 5 test -L /run/docker.sock && break
  sleep 1
done
cp "$merged/home/tester/.tamsider/log/vodu.log" "$work/vodu.log" 2>/dev/null || true
grep -q "installing privhelper" "$work/vodu.log" && ok "the service installed the helper through pkexec" ||
  echo "(no 'installing privhelper' in the service's log)"
[ -x "$merged/opt/tamsider/libexec/tamsider-privhelper" ] && ok "helper installed" ||
  bad "helper not installed"
ct 10 systemctl is-enabled --quiet tamsider-privhelper.socket && ok "helper socket enabled" ||
  bad "helper socket not enabled"
ct 10 id -nG tester | grep -qw tamsider && ok "tester joined group tamsider" ||
  bad "tester is not in group tamsider"
target=$(readlink "$merged/usr/local/bin/docker" || true)
case "$target" in
  /opt/tamsider/bin/xbin/docker) ok "/usr/local/bin/docker -> $target" ;;
  *) bad "/usr/local/bin/docker -> '$target'" ;;
esac
# (/run is the container's own tmpfs: only the container sees it.)
target=$(ct 5 readlink /run/docker.sock || true)
[ "$target" = /home/tester/.tamsider/run/docker.sock ] && ok "/run/docker.sock -> $target" ||
  bad "/run/docker.sock -> '$target'"
ct 30 journalctl -u tamsider-privhelper.service --no-pager -o cat > "$work/helper.log" || true
grep -q "starting server" "$work/helper.log" && ok "the helper ran in its unit" ||
  bad "no 'starting server' of the helper's unit in the journal"

# 6. The tools, as the user, from the login shell's PATH and without DOCKER_HOST.
step "docker, docker-compose, kubectl"
out=$(as_user 60 'echo "DOCKER_HOST=${DOCKER_HOST:-unset}"; docker context inspect --format "{{.Name}}"' \
      2>&1 || true)
[ "$out" = $'DOCKER_HOST=unset\ntamsider' ] && ok "context tamsider, no DOCKER_HOST" ||
  bad "docker context: $out"
if as_user 180 'tar -C ~/bb -c . | docker import - busybox:local' > "$work/docker.log" 2>&1; then
  out=$(as_user 180 'docker run --rm busybox:local echo ok' 2>&1 || true)
  [ "$out" = ok ] && ok "docker run --rm busybox:local echo ok" || bad "docker run: $out"
else
  bad "docker import: $(tail -n 3 "$work/docker.log")"
fi
out=$(as_user 60 'docker-compose version' 2>&1 || true)
[[ $out == *"docker-compose version 1.29"* ]] && ok "docker-compose version: ${out%%$'\n'*}" ||
  bad "docker-compose version: $out"
out=$(as_user 60 'kubectl version --client' 2>&1 || true)
[[ $out == *"Client Version"* ]] && ok "kubectl version --client" || bad "kubectl: $out"
out=$(as_user 30 'command -v docker docker-compose kubectl tamsctl' 2>&1 || true)
echo "(on PATH: $(echo "$out" | tr '\n' ' '))"
dangling=$(as_user 30 'find ~/.tamsider/bin ~/.docker -xtype l 2>/dev/null' || true)
[ -z "$dangling" ] && ok "no dangling link under ~/.tamsider/bin or ~/.docker" ||
  bad "dangling links: $dangling"
out=$(as_user 30 'docker ps 2>&1 >/dev/null' || true)
[[ $out != *"invalid plugin"* && $out != *"WARNING"* ]] && ok "docker warns about nothing" ||
  bad "docker warns: $out"
as_user 30 'mkdir -p ~/proj && printf "version: \"3\"\nservices:\n  hello:\n    image: busybox:local\n    command: echo composed\n" > ~/proj/docker-compose.yml'
out=$(as_user 300 'cd ~/proj && docker-compose up --no-color 2>&1 && docker-compose down 2>&1' || true)
[[ $out == *"hello_1"*"composed"* ]] && ok "docker-compose up: the project's container said 'composed'" ||
  bad "docker-compose up: $(echo "$out" | tail -n 5)"

# 6b. A Linux machine, and the SSH alias.
step "tamsctl create debian m1"
out=$(as_user 900 'tamsctl create debian m1' 2>&1) && ok "tamsctl create debian m1" ||
  bad "tamsctl create debian m1: $(echo "$out" | tail -n 3)"
out=$(as_user 300 'tamsctl run -m m1 cat /etc/debian_version' 2>&1 || true)
# (The default release is the newest the guest makes.)
[[ $out =~ ^[0-9]+\.[0-9]+$ ]] && ok "tamsctl run -m m1 cat /etc/debian_version: $out" ||
  bad "tamsctl run -m m1: $out"
began=$SECONDS
until out=$(as_user 60 'ssh -o BatchMode=yes -o ConnectTimeout=30 tams true' 2>&1); do
  [ $((SECONDS - began)) -lt 240 ] || break
  sleep 3
done
as_user 60 'ssh -o BatchMode=yes -o ConnectTimeout=30 tams true' > /dev/null 2>&1 &&
  ok "ssh tams true" || bad "ssh tams true: $out"

# 6c. The host on the guest's networks through the TAPs the helper made for the user's service:
# a container on a network tester made answers curl and ping by its address, the machine m1
# answers ping by its own, and the network's route leaves the host's table when it goes. The
# host's side is the container's own network namespace (only loopback and the service's TAPs);
# the host's curl and ping run in it.
step "the host on a Docker network and on the machines' network"
on_host() {
  local limit=$1
  shift
  timeout "$limit" nsenter -t "$leader" -n "$@"
}
subnet=10.251.91.0/24
subnet6=fd77:9:1:1::/64
bridges_skip=
if ! ct 5 test -c /dev/net/tun; then
  bridges_skip="no /dev/net/tun in the container"
elif ! command -v ping >/dev/null; then
  bridges_skip="ping is not installed on this machine"
elif [ -n "$(on_host 10 ip route show "$subnet")" ]; then
  bridges_skip="$subnet is already routed in the container: $(on_host 10 ip route show "$subnet")"
elif [ -n "$(on_host 10 ip -6 route show "$subnet6")" ]; then
  bridges_skip="$subnet6 is already routed in the container: $(on_host 10 ip -6 route show "$subnet6")"
fi
if [ -n "$bridges_skip" ]; then
  echo "skip: the host on the guest's networks: $bridges_skip"
else
  # until_ok SECONDS CMD...: CMD succeeds within the time.
  until_ok() {
    local limit=$1 began=$SECONDS
    shift
    until "$@"; do
      [ $((SECONDS - began)) -lt "$limit" ] || return 1
      sleep 2
    done
  }
  routed() { on_host 10 ip route show "$subnet" | grep -q "^${subnet} dev tams"; }
  routed6() { on_host 10 ip -6 route show "$subnet6" | grep -q "^${subnet6} dev tams"; }
  served() { on_host 15 curl -sS --max-time 10 "http://$1/" 2>/dev/null | grep -qx 'served on tpkg1'; }
  served6() {
    on_host 15 curl -6 -sS --max-time 10 "http://[$1]/" 2>/dev/null | grep -qx 'served on tpkg1'
  }
  pings() { on_host 30 ping -c 1 -W 5 "$@" >/dev/null 2>&1 || on_host 30 ping -c 2 -W 10 "$@" >/dev/null 2>&1; }
  out=$(as_user 120 "docker network create --ipv6 --subnet $subnet --subnet $subnet6 tpkg1" 2>&1) &&
    ok "docker network create --ipv6 --subnet $subnet --subnet $subnet6 tpkg1" ||
    bad "docker network create: $out"
  out=$(as_user 180 "docker run -d --name pweb --network tpkg1 busybox:local sh -c \
        'echo served on tpkg1 > /tmp/index.html && exec httpd -f -p 80 -h /tmp'" 2>&1) ||
    bad "docker run pweb: $out"
  a=$(as_user 60 "docker inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' pweb" \
      2>&1 || true)
  if [[ $a != 10.251.91.* ]]; then
    bad "the container's address on tpkg1: $a"
  elif ! until_ok 120 routed; then
    bad "no route of $subnet through a TAP on the host: $(on_host 10 ip route | tr '\n' ';')"
  else
    ok "the host routes $subnet: $(on_host 10 ip route show "$subnet")"
    until_ok 120 served "$a" && ok "curl http://$a/ from the host: served on tpkg1" ||
      bad "curl http://$a/ from the host: $(on_host 15 curl -sS --max-time 10 "http://$a/" 2>&1)"
    pings "$a" && ok "ping $a (the container) from the host" || bad "the container $a does not answer ping"
  fi
  # The same container by its IPv6 address.
  a6=$(as_user 60 "docker inspect -f '{{range .NetworkSettings.Networks}}{{.GlobalIPv6Address}}{{end}}' pweb" \
       2>&1 || true)
  if [[ $a6 != fd77:9:1:1:* ]]; then
    bad "the container's IPv6 address on tpkg1: $a6"
  elif ! until_ok 120 routed6; then
    bad "no route of $subnet6 through a TAP on the host: $(on_host 10 ip -6 route | tr '\n' ';')"
  else
    ok "the host routes $subnet6: $(on_host 10 ip -6 route show "$subnet6")"
    until_ok 120 served6 "$a6" && ok "curl -6 http://[$a6]/ from the host: served on tpkg1" ||
      bad "curl -6 http://[$a6]/ from the host: $(on_host 15 curl -6 -sS --max-time 10 "http://[$a6]/" 2>&1)"
    pings -6 "$a6" && ok "ping -6 $a6 (the container) from the host" ||
      bad "the container $a6 does not answer ping -6"
  fi
  # The machine, over the machines' network.
  m=$(as_user 120 'tamsctl run -m m1 ip -4 -o addr show dev eth0' 2>&1 |
      awk '{sub(/\/24$/, "", $4); print $4}' || true)
  if [[ ! $m =~ ^198\.19\.249\.[0-9]+$ ]]; then
    bad "m1's address: $m"
  elif ! on_host 10 ip -4 -o addr | grep -q ' 198\.19\.249\.3/24 '; then
    bad "no host address 198.19.249.3 on the machines' network: $(on_host 10 ip -4 -o addr | tr '\n' ';')"
  else
    until_ok 60 pings "$m" && ok "ping $m (the machine m1) from the host" ||
      bad "the machine m1 ($m) does not answer ping from the host"
  fi
  out=$(as_user 120 'docker rm -f pweb && docker network rm tpkg1' 2>&1) || bad "docker network rm: $out"
  until_ok 60 sh -c "! nsenter -t $leader -n ip route show $subnet | grep -q ." &&
    ok "docker network rm tpkg1: $subnet left the host's table" ||
    bad "the route of $subnet stayed: $(on_host 10 ip route show "$subnet")"
  until_ok 60 sh -c "! nsenter -t $leader -n ip -6 route show $subnet6 | grep -q ." &&
    ok "docker network rm tpkg1: $subnet6 left the host's table" ||
    bad "the route of $subnet6 stayed: $(on_host 10 ip -6 route show "$subnet6")"
fi

# 6d. The application, in a real window under Xvfb: one screenshot, kept.
step "tamsider under Xvfb"
rm -rf "$merged/var/tmp/fb" && mkdir -p "$merged/var/tmp/fb" && chmod 777 "$merged/var/tmp/fb"
as_user 120 'dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -fbdir /var/tmp/fb" sh -c \
  "/opt/tamsider/bin/tamsider > /var/tmp/fb/app.log 2>&1 & p=\$!; sleep 30; \
   cp /var/tmp/fb/Xvfb_screen0 /var/tmp/fb/shot.xwd; kill -0 \$p && echo alive > /var/tmp/fb/alive; \
   kill \$p; wait \$p"' > "$work/app-run.log" 2>&1 || true
shot=$build/Testing/package_debian12-screenshot.png
mkdir -p "$build/Testing"
rm -f "$shot"
if [ -f "$merged/var/tmp/fb/shot.xwd" ] && convert "xwd:$merged/var/tmp/fb/shot.xwd" "$shot" 2>/dev/null; then
  colours=$(convert "$shot" -format %k info: 2>/dev/null || echo 0)
  [ "$colours" -gt 16 ] && ok "screenshot of the application: $shot ($colours colours)" ||
    bad "the screenshot $shot has $colours colours: no window drawn"
else
  bad "no screenshot of the application ($(tail -n 3 "$work/app-run.log"))"
fi
[ -f "$merged/var/tmp/fb/alive" ] && ok "the application ran for 30 s" ||
  bad "the application ended early: $(tail -n 5 "$merged/var/tmp/fb/app.log" 2>/dev/null)"
cp "$merged/var/tmp/fb/app.log" "$work/app.log" 2>/dev/null || true
# polkit answers for the action (the test's rule stands in for the administrator).
# (An action polkit does not know is an error; this one asks for an administrator.)
out=$(as_user 30 'pkcheck --action-id dev.tamsider.privhelper.install --process $$' 2>&1) || true
[[ $out == *"Authorization requires authentication"* ]] &&
  ok "pkcheck --action-id dev.tamsider.privhelper.install: $out" || bad "pkcheck: $out"

# 7. The installed helper in its unit: a host-bridge TAP, an unsigned update, foreign clients.
step "the helper's routes"
P=$merged/opt/tamsider/bin
cp -a "$P/tamsider" "$work/app.orig"
cp "$client" "$P/tamsider" && chmod 755 "$P/tamsider"
UUID=0F0C6E2A-9B3D-4C5E-8F70-112233445566 TAP=tams0f0c6e2a9b3
out=$(as_user 60 "/opt/tamsider/bin/tamsider bridge $UUID 192.168.93.1 255.255.255.0 fd93::1" \
      2>>"$work/client.log" || true)
[ "$out" = ok ] && ok "host bridge through the helper" || bad "host bridge: $out"
ct 30 journalctl -u tamsider-privhelper.service --no-pager -o cat > "$work/helper.log" || true
grep -q "tap: $TAP for uid" "$work/helper.log" && ok "the TAP was made by the helper's unit" ||
  bad "no tap request in the helper's journal"
# The bridge's close took the helper's TAP off again.
ct 10 ip -o link show dev "$TAP" >/dev/null 2>&1 && bad "the TAP $TAP stayed after the bridge's close" ||
  ok "the bridge's close took $TAP away"
# The running service's own: the helper's, persistent, of tester, the machines' network with
# the host's address on it.
taps=$(ct 10 ip -d -o link show | grep 'tun type tap' || true)
[[ $taps == *"persist on"* && $taps == *"user tester "* ]] &&
  ok "the service's TAPs are the helper's: $(echo "$taps" | awk '{print $2}' | tr '\n' ' ')" ||
  bad "the service's TAPs: $taps"
ct 10 ip -4 -o addr | grep -q ' 198\.19\.249\.3/24 ' && ok "the host's 198.19.249.3 on the machines' network" ||
  bad "no 198.19.249.3 on a TAP: $(ct 10 ip -4 -o addr | tr '\n' ';')"
# The NFS routes in the installed unit: the helper enters the user's mount namespace and mounts
# the guest's share only on tester's own ~/Tamsider. No NFS server answers on that port, and the
# kernel may have no NFS client: the mount's own error shows that every check before it passed.
ct 10 install -d -o tester -g tester /home/tester/Tamsider
out=$(as_user 60 "/opt/tamsider/bin/tamsider nfs-mount 2049 /home/tester/Tamsider" \
      2>>"$work/client.log" || true)
[[ $out == "mount nfs: mount(): "* || $out == *" is already a mount point" ]] &&
  ok "NFS mount through the helper's unit: $out" || bad "NFS mount through the helper: $out"
out=$(as_user 60 "/opt/tamsider/bin/tamsider nfs-mount 2049 /tmp" 2>>"$work/client.log" || true)
[ "$out" = "mount point /tmp is not this user's /home/tester/Tamsider" ] &&
  ok "NFS mount elsewhere refused" || bad "NFS mount on /tmp: $out"
# The service's own host bridge, made at start (before the helper was installed it cannot be).
ct 10 ip -o link show | grep -o 'tams[0-9a-f]*' | sort -u | tr '\n' ' ' |
  sed 's/^/(TAPs in the container: /; s/$/)\n/'

# An unsigned newer helper beside the client: the installed helper refuses it and stays.
installed=$(sha256sum "$merged/opt/tamsider/libexec/tamsider-privhelper" | cut -d' ' -f1)
cp -a "$P/tamsider-privhelper" "$work/helper.orig"
cp -a "$P/tamsider-privhelper.sig" "$work/helper.sig.orig"
perl -0777 -pe 's/"CFBundleVersion":"(\d+)"/"CFBundleVersion":"9$1"/' "$work/helper.orig" \
  > "$P/tamsider-privhelper"
rm -f "$P/tamsider-privhelper.sig"
out=$(as_user 60 "/opt/tamsider/bin/tamsider symlink /opt/tamsider/bin/xbin/docker /usr/local/bin/docker" \
      2>>"$work/client.log" || true)
ct 30 journalctl -u tamsider-privhelper.service --no-pager -o cat > "$work/helper.log" || true
[ "$(sha256sum "$merged/opt/tamsider/libexec/tamsider-privhelper" | cut -d' ' -f1)" = "$installed" ] &&
  grep -q "bad signature" "$work/helper.log" && ok "unsigned update refused ($out)" ||
  bad "unsigned update: '$out', installed helper changed or no 'bad signature' logged"
# Signed by another key.
openssl genpkey -algorithm ed25519 -out "$work/other.pem" 2>/dev/null
openssl pkeyutl -sign -rawin -inkey "$work/other.pem" -in "$P/tamsider-privhelper" \
  -out "$P/tamsider-privhelper.sig"
out=$(as_user 60 "/opt/tamsider/bin/tamsider symlink /opt/tamsider/bin/xbin/docker /usr/local/bin/docker" \
      2>>"$work/client.log" || true)
[ "$(sha256sum "$merged/opt/tamsider/libexec/tamsider-privhelper" | cut -d' ' -f1)" = "$installed" ] &&
  [[ $out == *badSignature* || $out == *"bad signature"* ]] && ok "update of another key refused ($out)" ||
  bad "update of another key: '$out'"
cp -a "$work/helper.orig" "$P/tamsider-privhelper"
cp -a "$work/helper.sig.orig" "$P/tamsider-privhelper.sig"
# The same client outside /opt/tamsider/bin.
cp "$client" "$merged/usr/local/lib/tamsider" && chmod 755 "$merged/usr/local/lib/tamsider"
cp "$client" "$merged/home/tester/tamsider" && ct 10 chown tester: /home/tester/tamsider
for c in /usr/local/lib/tamsider /home/tester/tamsider; do
  out=$(as_user 60 "$c symlink /opt/tamsider/bin/xbin/docker /usr/local/bin/tamsctl" \
        2>>"$work/client.log" || true)
  [ "$out" = insecure ] && [ ! -e "$merged/usr/local/bin/tamsctl" ] && ok "client $c refused" ||
    bad "client $c: '$out'"
done
rm -f "$merged/usr/local/lib/tamsider" "$merged/home/tester/tamsider"
ct 30 journalctl -u tamsider-privhelper.service --no-pager -o cat > "$work/helper.log" || true
grep -q "is not an authorised client" "$work/helper.log" && ok "refusals logged by the helper" ||
  bad "the helper logged no refusal"

# 8. systemd-analyze security of the installed units.
step "systemd-analyze security"
for u in tamsider-privhelper.service; do
  ct 60 systemd-analyze security --no-pager "$u" > "$work/security.log" 2>&1 || true
  echo "($u: $(tail -n 1 "$work/security.log" | sed 's/^→ //'))"
  grep -q "Overall exposure level" "$work/security.log" || bad "systemd-analyze security $u"
done
ct 60 systemd-analyze security --no-pager 2>/dev/null | grep -E 'UNIT|tamsider' || true

# 9. The upgrade to the second package: the installed helper stays through it and takes the
# changed build, and its unit, at the next request of a client.
step "apt-get install ./$(basename "$deb2") (upgrade)"
mkdir -p "$merged/var/tmp/deb2" && cp "$deb2" "$merged/var/tmp/deb2/"
if ct 900 sh -c "cd /var/tmp/deb2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$deb2")" \
    > "$work/apt2.log" 2>&1; then
  ok "upgraded to $(basename "$deb2")"
else
  bad "the upgrade: $(tail -n 5 "$work/apt2.log")"
fi
rm -rf "$merged/var/tmp/deb2"
[ -x "$merged/opt/tamsider/libexec/tamsider-privhelper" ] && ok "the helper stayed through the upgrade" ||
  bad "the upgrade removed the helper"
cp -a "$P/tamsider" "$work/app.orig"
cp "$client" "$P/tamsider" && chmod 755 "$P/tamsider"
out=$(as_user 60 "/opt/tamsider/bin/tamsider symlink /opt/tamsider/bin/xbin/docker /usr/local/bin/docker" \
      2>>"$work/client.log" || true)
[ "$out" = ok ] && ok "a client's request after the upgrade" || bad "request after the upgrade: $out"
[ "$(sha256sum "$merged/opt/tamsider/libexec/tamsider-privhelper" | cut -d' ' -f1)" = "$helper2_sha" ] &&
  ok "the installed helper is the second build" || bad "the installed helper was not replaced"
grep -q "^# The second build of the package test.$" "$merged/etc/systemd/system/tamsider-privhelper.service" &&
  ok "its unit is the second build's" || bad "the unit was not rewritten"
ct 30 journalctl -u tamsider-privhelper.service --no-pager -o cat > "$work/helper.log" || true
for want in "same release, changed helper" "systemd unit files updated" "updated, restarting"; do
  grep -q "$want" "$work/helper.log" && ok "helper: $want" || bad "no '$want' in the helper's journal"
done
out=$(as_user 60 "/opt/tamsider/bin/tamsider symlink /opt/tamsider/bin/xbin/docker /usr/local/bin/docker" \
      2>>"$work/client.log" || true)
ct 30 journalctl -u tamsider-privhelper.service --no-pager -o cat > "$work/helper.log" || true
[ "$out" = ok ] && [ "$(tail -n 3 "$work/helper.log" | grep -c "same version")" = 1 ] &&
  ok "the new helper serves (same version, link made)" ||
  bad "after the update: '$out', $(tail -n 3 "$work/helper.log" | tr '\n' ' ')"
cp -a "$work/app.orig" "$P/tamsider"

# 10. Removal and purge: the helper goes with the package, and then everything of theirs.
step "apt-get remove, apt-get purge"
as_user 300 tamsctl stop > "$work/stop.log" 2>&1 || echo "(tamsctl stop: $(tail -n 1 "$work/stop.log"))"
if ct 300 sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tamsider' > "$work/remove.log" 2>&1; then
  ok "apt-get remove tamsider"
else
  bad "apt-get remove: $(tail -n 5 "$work/remove.log")"
fi
ct 10 systemctl is-enabled tamsider-privhelper.socket >/dev/null 2>&1 &&
  bad "the helper's socket is still enabled" || ok "socket unit gone"
ct 10 test -S /run/tamsider/privhelper.sock && bad "the helper's socket is still there" ||
  ok "no helper socket"
[ ! -e "$merged/opt/tamsider/libexec/tamsider-privhelper" ] && ok "the helper went with the package" ||
  bad "the helper is still installed"
if ct 300 sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tamsider' > "$work/purge.log" 2>&1; then
  ok "apt-get purge tamsider"
else
  bad "apt-get purge: $(tail -n 5 "$work/purge.log")"
fi
ct 10 dpkg-query -W -f '${Status}' tamsider 2>/dev/null | grep -q installed &&
  bad "dpkg still knows tamsider: $(ct 10 dpkg-query -W -f '${Status}' tamsider)" || ok "dpkg forgot tamsider"
snapshot > "$work/files.after"
left=$(comm -13 "$work/files.pre" "$work/files.after")
[ -z "$left" ] && ok "nothing of the package or its helper left in /opt, /etc/systemd/system, /usr/local, polkit's actions or /run" ||
  bad "left after the purge: $(echo "$left" | tr '\n' ' ')"
left=$(ct 120 find / -xdev \( -path /proc -o -path /sys -o -path /home -o -path /run/user -o -path /mnt \) \
         -prune -o -iname '*tamsider*' -print 2>/dev/null || true)
[ -z "$left" ] && ok "no file named after tamsider outside the user's home" ||
  bad "left: $(echo "$left" | tr '\n' ' ')"
# The group stays while a user is in it (its members are the administrator's to change).
grep -q "the group tamsider stays while users are in it: tester" "$work/purge.log" &&
  ct 10 getent group tamsider >/dev/null && ok "the group tamsider stays for its member tester" ||
  bad "the group: $(ct 10 getent group tamsider), $(grep -i group "$work/purge.log")"

step "done"
[ "$fails" = 0 ] || { echo "$fails check(s) failed"; exit 1; }
passed=1
echo PASS
