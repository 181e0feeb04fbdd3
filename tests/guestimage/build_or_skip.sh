#!/bin/sh
# build_or_skip.sh BUILD_SCRIPT OUTDIR: runs the guest build where it can run (as root, with its
# tools installed), else exits 77 (CTest: skipped) with the reason.
script=${1:?}
out=${2:?}
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the guest build needs root (mmdebstrap)"
  exit 77
fi
for tool in mmdebstrap mkfs.erofs mkfs.ext4; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/deps)"; exit 77; }
done
exec "$script" "$out"
