#!/bin/bash
# build-test-guest.sh OUTDIR
#
# Builds the small test guest that the machine tests boot under QEMU, from Debian packages only:
#   OUTDIR/kernel          Debian's linux-image-amd64 kernel as an uncompressed ELF (PVH entry, so
#                          QEMU boots it without firmware and without in-guest decompression)
#   OUTDIR/kernel.initrd   a busybox-static initramfs with the virtio modules and the guest stand-ins
#                          (test-guest/init, test-guest/agent-http)
#   OUTDIR/data.img.tar    the disk image assets in the form the service unpacks them: tar archives
#   OUTDIR/swap.img.tar    holding an empty sparse image each (the guest runs from its initramfs)
# OUTDIR is then an assets directory the service can boot from (no root image: rootfs.img is absent).
# The kernel package is downloaded with apt-get download and unpacked here; nothing is installed on
# the host. A stamp records the kernel package and the digest of the inputs, so a second run with
# the same inputs does nothing.
set -euo pipefail
out=${1:?usage: build-test-guest.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
src=$here/test-guest

for tool in apt-cache apt-get dpkg-deb depmod modprobe cpio gzip xz busybox tar truncate; do
  command -v "$tool" >/dev/null || { echo "build-test-guest: missing $tool" >&2; exit 1; }
done

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}'
}
kpkg=$(kernel_package)
if [ -z "$kpkg" ] && [ "$(id -u)" = 0 ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  kpkg=$(kernel_package)
fi
[ -n "$kpkg" ] || { echo "build-test-guest: cannot resolve linux-image-amd64 (run apt-get update)" >&2; exit 1; }
kver=${kpkg#linux-image-}
digest=$(cat "$0" "$src"/* | sha256sum | cut -c1-16)
stamp="$kpkg $(apt-cache policy "$kpkg" | awk '/Candidate:/{print $2}') $digest"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -f "$out/kernel" ] &&
   [ -f "$out/kernel.initrd" ] && [ -f "$out/data.img.tar" ] && [ -f "$out/swap.img.tar" ]; then
  exit 0
fi

mkdir -p "$out"
work=$(mktemp -d "$out/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download "$kpkg" >/dev/null 2>&1) || { echo "build-test-guest: apt-get download $kpkg failed" >&2; exit 1; }
dpkg-deb -x "$work"/linux-image-*.deb "$work/k"
mods=$work/k/lib/modules/$kver
depmod -b "$work/k" "$kver"

# Uncompressed vmlinux out of the bzImage: find the xz stream and unpack it.
vmlinuz=$work/k/boot/vmlinuz-$kver
off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
tail -c +$((off + 1)) "$vmlinuz" | xz -dc --single-stream > "$work/kernel" 2>/dev/null || true
[ -s "$work/kernel" ] || { echo "build-test-guest: cannot unpack the kernel" >&2; exit 1; }

# initramfs: busybox, the virtio modules in dependency order, the stand-ins.
i=$work/initramfs
mkdir -p "$i"/{bin,dev,etc,proc,sys,tmp,mods,www}
# busybox-static installs a statically linked /bin/busybox.
if { ldd /bin/busybox 2>&1 || true; } | grep -q 'not a dynamic'; then cp /bin/busybox "$i/bin/"; fi
[ -f "$i/bin/busybox" ] || { echo "build-test-guest: /bin/busybox is not static (install busybox-static)" >&2; exit 1; }
for m in virtio_mmio virtio_pci virtio_console virtio_blk virtio_net virtio_rng virtio_balloon \
         9pnet_virtio 9p virtiofs vmw_vsock_virtio_transport; do
  modprobe -d "$work/k" -S "$kver" --show-depends "$m"
done | awk '$1 == "insmod" {print $2}' | awk '!seen[$0]++' | while read -r p; do
  cp "$p" "$i/mods/"; basename "$p" >> "$i/mods/order"
done
install -m 755 "$src/init" "$i/init"
install -m 755 "$src/agent-http" "$i/bin/agent-http"
(cd "$i" && find . | cpio -o -H newc --quiet) | gzip -1 > "$work/kernel.initrd"

# Sparse images: the archives hold only their size, extraction writes no data blocks.
mkdir -p "$work/img"
truncate -s 1G "$work/img/data.img"
truncate -s 64M "$work/img/swap.img"
tar --sparse -C "$work/img" -cf "$work/data.img.tar" data.img
tar --sparse -C "$work/img" -cf "$work/swap.img.tar" swap.img

mv -f "$work/data.img.tar" "$out/data.img.tar"
mv -f "$work/swap.img.tar" "$out/swap.img.tar"
mv -f "$work/kernel" "$out/kernel"
mv -f "$work/kernel.initrd" "$out/kernel.initrd"
echo "$stamp" > "$out/stamp"
echo "build-test-guest: $kpkg -> $out ($(du -h "$out/kernel" | cut -f1) kernel, $(du -h "$out/kernel.initrd" | cut -f1) initrd)"
