#!/bin/bash
# build-guest.sh OUTDIR
#
# Builds the Linux guest that the service boots, from Debian packages only, and links it into
# OUTDIR, which is then an assets directory:
#   kernel          Debian's linux-image-amd64 kernel as an uncompressed ELF (PVH entry: QEMU boots
#                   it without firmware and without in-guest decompression)
#   kernel.initrd   a busybox-static initramfs with the virtio, erofs and ext4 modules; it mounts
#                   root=/dev/vda rootfstype=erofs ro and switches to it (guest/initramfs-init)
#   rootfs.img      erofs image of a Debian 12 root made with mmdebstrap: docker.io, iptables,
#                   kmod, iproute2, python3, python3-asyncssh, iperf3, tzdata, ca-certificates,
#                   openssh-sftp-server (sftp and scp on the public SSH port), nfs-kernel-server
#                   (the NFS 4.0 export of the machines and volumes), systemd-container
#                   (systemd-nspawn runs the Linux machines), openssh-client (for tams-host, the
#                   host command, in /usr/local/bin of the guest and of the machines), the
#                   kernel's modules with the guest's own (tams_fsnotify from guest/tamsfsnotify,
#                   built against Debian's linux-headers of the kernel: it raises the host's file
#                   changes as file events in the guest) and the guest programs of guest/ under
#                   /opt/tams (vinit is the guest's init; tamsagent, the host-control client, is
#                   built from guest/tamsagent with this machine's Go, golang-go, standard library
#                   only) and, under
#                   /opt/tams/templates/debian-SUITE, the templates of the Linux machines, one per
#                   Debian release the archive serves (bookworm, Debian 12, and trixie, Debian 13):
#                   a minbase Debian with systemd, dbus, vim-tiny, sftp-server, ssh, ip and ping,
#                   under which each machine's root lays a writable layer (overlayfs on the data
#                   disk), so creating a machine copies nothing
#   data.img.tar    sparse tar of an empty ext4 image (label tams-data) that holds Docker's data
#   swap.img.tar    sparse tar of an empty swap image (label tams-swap)
#
# The images are built once per set of inputs (this script, guest/, the apt sources, the kernel
# package, the versions of the packages the root holds and of Go) and kept under
# ${TAMS_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsider/guest}/<hash>. A build runs in a
# temporary directory there and is renamed into place only when complete, so a build that was
# interrupted is never used; the next run starts it again. A cached build needs no network. The
# Debian packages downloaded are kept in the cache's debs/ folder, so a rebuild after a change of
# guest/ downloads nothing new. The templates of the releases other than the host's come from the
# same mirrors with the release's name in the host's apt sources; their package versions are
# not among the inputs (apt on the host has no lists of them), so a point release of one is
# taken in by the next build whose other inputs changed.
#
# Needs root: mmdebstrap's root mode, and the image tools must see the root's real owners.
set -euo pipefail
# The whole script is one block: bash reads it completely before it runs any of it.
{
out=${1:?usage: build-guest.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
src=$here/guest
cache=${TAMS_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsider/guest}
sources=${TAMS_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources}
[ -f "$sources" ] || sources=/etc/apt/sources.list
suite=bookworm
# The packages of the root (their dependencies come with them).
packages=(docker.io iptables kmod iproute2 python3 python3-asyncssh iperf3 busybox-static mount
          util-linux e2fsprogs tini tzdata ca-certificates openssh-sftp-server systemd-container
          openssh-client nfs-kernel-server chrony)
# The Linux machines' template: a Debian root that boots its own systemd under systemd-nspawn.
machine_packages=(systemd systemd-sysv dbus vim-tiny openssh-sftp-server openssh-client iproute2
                  iputils-ping)
# The Debian releases the machines' templates are made of (the guest's own is the first).
template_suites=(bookworm trixie)
# Sizes of the disks: the data image announces 8 TiB and holds only what is written to it.
data_size=8T
swap_size=2G

log() { echo "build-guest: $*" >&2; }
die() { log "$*"; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (run it with sudo)"
for tool in go apt-cache apt-get dpkg-deb mmdebstrap mkfs.erofs mkfs.ext4 mkswap cpio gzip xz tar \
            sha256sum truncate depmod modprobe make gcc-12 strip; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/deps installs it)"
done

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/{print $2; exit}'
}
kpkg=$(kernel_package)
if [ -z "$kpkg" ] && [ "$(id -u)" = 0 ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  kpkg=$(kernel_package)
fi
[ -n "$kpkg" ] || die "cannot resolve linux-image-amd64 (run apt-get update)"
kver=${kpkg#linux-image-}

# The inputs: what decides the result. Package versions come from the host's apt lists, which
# read the same sources the build installs from.
inputs() {
  cat "$0"
  (cd "$src" && find . -type f ! -path '*/__pycache__/*' | LC_ALL=C sort |
     while read -r f; do echo "$f"; cat "$f"; done)
  grep -v '^[[:space:]]*#' "$sources"
  echo "$suite $data_size $swap_size"
  go version
  echo "${machine_packages[*]} / ${template_suites[*]}"
  apt-cache policy "$kpkg" "${packages[@]}" "${machine_packages[@]}" 2>/dev/null |
    awk '/^[^ ]/{p=$1} /Candidate:/{print p, $2}'
}
hash=$(inputs | sha256sum | cut -c1-20)
final=$cache/$hash
files=(kernel kernel.initrd rootfs.img data.img.tar swap.img.tar)

publish() {
  # Each name in OUTDIR is switched to the new build with one rename; the kernel goes last, as the
  # service and scripts/start take its presence as the sign of a complete assets directory.
  mkdir -p "$out"
  for f in rootfs.img kernel.initrd data.img.tar swap.img.tar kernel; do
    ln -sfn "$final/$f" "$out/.$f.new"
    mv -Tf "$out/.$f.new" "$out/$f"
  done
}

if [ -f "$final/complete" ]; then
  touch "$final"  # the newest in use: older builds go first
  publish
  log "cached $final"
  exit 0
fi

mkdir -p "$cache/debs"
# A previous build that did not finish leaves its temporary directory: those whose lock is free
# are removed. The cache lock keeps this apart from another build making and locking its own.
# Removal stays on the cache's file system: a build stopped inside mmdebstrap may have left the
# host's /proc, /sys or /dev mounted in its root.
exec 8>"$cache/.lock"
flock 8
for d in "$cache"/.build.*; do
  [ -d "$d" ] || continue
  if flock -n "$d/.lock" true 2>/dev/null; then rm -rf --one-file-system "$d"; fi
done
work=$(mktemp -d "$cache/.build.XXXXXX")
exec 9>"$work/.lock"
flock 9
flock -u 8
exec 8>&-
trap 'rm -rf --one-file-system "$work"' EXIT

start=$(date +%s)
step_start=$start
step() {
  local now; now=$(date +%s)
  log "[$((now - start))s] $* (last step $((now - step_start))s)"
  step_start=$now
}

# Packages apt fetched in this build move into the cache by rename, one by one: a build running
# at the same time copies only whole files from it.
keep_debs() {
  local f
  for f in "$work/debs-out"/*.deb; do
    [ -f "$f" ] || continue
    if [ -f "$cache/debs/${f##*/}" ]; then rm -f "$f"; else mv -f "$f" "$cache/debs/"; fi
  done
}
mkdir -p "$work/debs-out"

step "kernel: $kpkg"
kv=$(apt-cache policy "$kpkg" | awk '/Candidate:/{print $2}')
kdeb=$cache/debs/${kpkg}_${kv//:/%3a}_amd64.deb
# Downloaded in the build's own folder and renamed into the cache: another build running at the
# same time never sees a half-written package.
if [ ! -f "$kdeb" ]; then
  mkdir -p "$work/dl"
  (cd "$work/dl" && apt-get download "$kpkg=$kv" >/dev/null 2>&1) ||
    die "apt-get download $kpkg failed"
  [ -f "$work/dl/${kdeb##*/}" ] || die "apt-get download $kpkg gave no ${kdeb##*/}"
  mv -f "$work/dl/${kdeb##*/}" "$kdeb"
fi
dpkg-deb -x "$kdeb" "$work/k"
vmlinuz=$work/k/boot/vmlinuz-$kver
off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
tail -c +$((off + 1)) "$vmlinuz" | xz -dc --single-stream > "$work/kernel" 2>/dev/null || true
[ -s "$work/kernel" ] || die "cannot unpack the kernel"

step "root file system: mmdebstrap $suite (${packages[*]})"
root=$work/root
# Downloaded packages are kept in the cache and offered to apt again on the next build.
mmdebstrap --mode=root --variant=essential --format=directory \
  --include="$(IFS=,; echo "${packages[*]}")" \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
  --setup-hook="sync-in $cache/debs /var/cache/apt/archives" \
  --customize-hook="sync-out /var/cache/apt/archives $work/debs-out" \
  --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
  "$suite" "$root" "$sources" 2>&1 | sed -u 's/^/  /' >&2

keep_debs
# The machines' consoles need no getty: the machine manager reads their output, sessions come
# over SSH. No file of the template names a host: each machine gets its own name and id.
for tsuite in "${template_suites[@]}"; do
  step "machine template: mmdebstrap $tsuite minbase (${machine_packages[*]})"
  template=$root/opt/tams/templates/debian-$tsuite
  mkdir -p "$(dirname "$template")"
  tsources=$sources
  if [ "$tsuite" != "$suite" ]; then
    # The host's sources with the release's name: the same mirrors, security updates included.
    tsources=$work/$tsuite.${sources##*.}
    sed "s/\b$suite\b/$tsuite/g" "$sources" > "$tsources"
  fi
  mmdebstrap --mode=root --variant=minbase --format=directory \
    --include="$(IFS=,; echo "${machine_packages[*]}")" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $cache/debs /var/cache/apt/archives" \
    --customize-hook="sync-out /var/cache/apt/archives $work/debs-out" \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*_Packages' \
    --customize-hook='chroot "$1" systemctl mask console-getty.service getty@tty1.service' \
    --customize-hook='rm -f "$1/etc/machine-id" "$1/etc/hostname"; : > "$1/etc/machine-id"' \
    "$tsuite" "$template" "$tsources" 2>&1 | sed -u 's/^/  /' >&2
  keep_debs
  grep -q "^VERSION_CODENAME=$tsuite\$" "$template/etc/os-release" ||
    die "the $tsuite template is not $tsuite: $(grep CODENAME "$template/etc/os-release")"
  install -m 755 "$src/tams-host" "$template/usr/local/bin/tams-host"
  log "  template $tsuite: $(du -sh "$template" | cut -f1)"
done

step "kernel modules"
# The modules a Docker guest can use: everything but the hardware drivers, plus the virtual ones.
m=lib/modules/$kver
mkdir -p "$root/$m"
(cd "$work/k/$m" &&
 cp modules.order modules.builtin modules.builtin.modinfo "$root/$m/" &&
 find kernel \( -path kernel/drivers -o -path kernel/sound \) -prune -o -type f -print0 |
   tar --null -T - -cf - &&
 tar -cf - kernel/drivers/virtio kernel/drivers/block kernel/drivers/char \
   $(find kernel/drivers/net -maxdepth 1 -name '*.ko*') kernel/drivers/net/ipvlan \
   kernel/drivers/net/vxlan kernel/drivers/net/wireguard kernel/drivers/md \
   $(find kernel/drivers -path '*/vhost/*' -name '*.ko*')) |
  tar -xif - -C "$root/$m"

step "kernel module tams_fsnotify"
# The guest's own module (guest/tamsfsnotify): the host's changes to shared files raised as file
# events of the guest. Built against Debian's headers of the same kernel (the headers, their
# common part and the kernel's build tools), which are only unpacked here, with the compiler
# Debian builds that kernel with; in the source's copy, so the source stays clean.
hpkgs=("linux-headers-$kver")
mapfile -t -O 1 hpkgs < <(apt-cache depends "linux-headers-$kver" 2>/dev/null |
  awk '/Depends: linux-(headers|kbuild)-/{print $2}')
[ "${#hpkgs[@]}" -ge 3 ] || die "cannot resolve the parts of linux-headers-$kver"
for p in "${hpkgs[@]}"; do
  v=$(apt-cache policy "$p" | awk '/Candidate:/{print $2}')
  [ -n "$v" ] && [ "$v" != "(none)" ] || die "no candidate of $p (run apt-get update)"
  deb=$(ls "$cache/debs/${p}_${v//:/%3a}_"*.deb 2>/dev/null | head -1 || true)
  if [ -z "$deb" ]; then
    mkdir -p "$work/dl"
    (cd "$work/dl" && apt-get download "$p=$v" >/dev/null 2>&1) || die "apt-get download $p failed"
    got=$(ls "$work/dl/${p}_${v//:/%3a}_"*.deb 2>/dev/null | head -1 || true)
    [ -n "$got" ] || die "apt-get download $p gave no package"
    mv -f "$got" "$cache/debs/"
    deb=$cache/debs/${got##*/}
  fi
  dpkg-deb -x "$deb" "$work/kh"
done
common=$(printf '%s\n' "${hpkgs[@]}" | grep -- '-common$' | head -1 || true)
[ -n "$common" ] || die "no common part among ${hpkgs[*]}"
cp -r "$src/tamsfsnotify" "$work/mod"
make -C "$work/kh/usr/src/$common" O="$work/kh/usr/src/linux-headers-$kver" M="$work/mod" \
  ARCH=x86 KERNELRELEASE="$kver" CC=gcc-12 modules >"$work/mod.log" 2>&1 ||
  { sed 's/^/  /' "$work/mod.log" >&2; die "building tams_fsnotify failed"; }
install -D -m 644 "$work/mod/tams_fsnotify.ko" "$root/$m/extra/tams_fsnotify.ko"
strip --strip-debug "$root/$m/extra/tams_fsnotify.ko"
rm -rf "$work/kh" "$work/mod"
depmod -b "$root" "$kver"

step "initramfs"
i=$work/initramfs
mkdir -p "$i"/{bin,dev,proc,sys,newroot,mods}
cp "$root/bin/busybox" "$i/bin/busybox"
for mod in virtio_pci virtio_blk virtio_console erofs ext4 crc32c_generic; do
  modprobe -d "$root" -S "$kver" --show-depends "$mod"
done | awk '$1 == "insmod" {print $2}' | awk '!seen[$0]++' | while read -r p; do
  cp "$p" "$i/mods/"
  basename "$p" >> "$i/mods/order"
done
install -m 755 "$src/initramfs-init" "$i/init"
(cd "$i" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --reproducible) |
  gzip -1 -n > "$work/kernel.initrd"

step "guest configuration"
install -d -m 755 "$root/opt/tams" "$root/var/lib/tams" "$root/var/lib/docker"
# The host-control client: a static Go program of the standard library only, so the build needs
# no module download; Go's build cache is kept beside the images.
(cd "$src/tamsagent" &&
  CGO_ENABLED=0 GOFLAGS=-mod=mod GOPROXY=off GOCACHE="$cache/go-build" GOPATH="$work/gopath" \
    go build -trimpath -ldflags=-s -o "$root/opt/tams/tamsagent" .) || die "go build tamsagent failed"
for f in vinit shutdown engine; do install -m 755 "$src/$f" "$root/opt/tams/$f"; done
install -m 644 "$src/chrony.conf" "$root/opt/tams/chrony.conf"
install -m 755 "$src/tams-host" "$root/usr/local/bin/tams-host"
for f in agent.py dockermigrate.py machinemgr.py machines.py machinessh.py nfsexport.py \
    nfsrelay.py tamshttp.py; do install -m 644 "$src/$f" "$root/opt/tams/$f"; done
echo tams > "$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\ttams\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  > "$root/etc/hosts"
# The resolver of the service's network (its services address).
printf 'nameserver 198.19.248.200\n' > "$root/etc/resolv.conf"
: > "$root/etc/fstab"
# What the boot step takes from the host lives on /run/tams: the root points there. The time zone
# is UTC until the host's is known; the trust store is Debian's until the host's extra
# certificate authorities are added.
ln -sfn /run/tams/localtime "$root/etc/localtime"
ln -sfn /run/tams/timezone "$root/etc/timezone"
install -d -m 755 "$root/usr/share/tams" "$root/mnt/mac" "$root/home" "$root/srv" "$root/media"
if [ -f "$root/etc/ssl/certs/ca-certificates.crt" ]; then
  mv "$root/etc/ssl/certs/ca-certificates.crt" "$root/usr/share/tams/ca-certificates.crt"
fi
ln -sfn /run/tams/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
rm -f "$root/etc/machine-id"; : > "$root/etc/machine-id"
# Docker's own trust key and configuration live on the data disk: the root is read-only.
install -d -m 755 "$root/etc/docker"

step "rootfs.img (erofs)"
# Uncompressed: under software emulation, decompressing the engine's binaries as they are paged in
# costs more than reading three times the bytes (about 4 s per 50 MB with lz4).
mkfs.erofs -T 0 -U 00000000-0000-0000-0000-746d73726f6f \
  "$work/rootfs.img" "$root" >/dev/null
step "data.img.tar and swap.img.tar"
mkdir -p "$work/img"
truncate -s "$data_size" "$work/img/data.img"
mkfs.ext4 -q -F -L tams-data -U 00000000-0000-0000-0000-746d73646174 -m 0 \
  -E lazy_itable_init=1,lazy_journal_init=1 "$work/img/data.img"
truncate -s "$swap_size" "$work/img/swap.img"
chmod 600 "$work/img/swap.img"
# (mkswap warns that the image has holes: it becomes a disk of its own, not a swap file.)
mkswap -L tams-swap -U 00000000-0000-0000-0000-746d73737770 "$work/img/swap.img" >/dev/null 2>&1 ||
  die "mkswap failed"
tar --sparse --format=posix --pax-option=delete=atime,delete=ctime --mtime=@0 --owner=0 --group=0 \
  -C "$work/img" -cf "$work/data.img.tar" data.img
tar --sparse --format=posix --pax-option=delete=atime,delete=ctime --mtime=@0 --owner=0 --group=0 \
  -C "$work/img" -cf "$work/swap.img.tar" swap.img

rm -rf --one-file-system "$root" "$work/k" "$work/initramfs" "$work/img"
for f in "${files[@]}"; do [ -s "$work/$f" ] || die "missing $f"; done
sync -f "$work/kernel"
touch "$work/complete"
rm -f "$work/.lock"
trap - EXIT
# Rename into place; when another build of the same inputs got there first, keep that one.
if ! mv -T "$work" "$final" 2>/dev/null; then rm -rf --one-file-system "$work"; fi
# Builds of older inputs are removed but for the newest other one (another assets directory may
# still link it; one whose links dangle has no kernel, and scripts/start builds it again).
touch "$final"
find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype posix-extended -regex '.*/[0-9a-f]{20}' \
  -printf '%T@ %p\n' | sort -rn | tail -n +3 | cut -d' ' -f2- | while read -r old; do
  rm -rf --one-file-system "$old"
done
step "done: $final"
for f in "${files[@]}"; do
  size=$(du -h --apparent-size "$final/$f" | cut -f1)
  log "  $f: $size ($(du -h "$final/$f" | cut -f1) on disk)"
done
publish
exit
}
