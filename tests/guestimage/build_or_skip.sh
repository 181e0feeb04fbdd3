#!/bin/sh
# build_or_skip.sh BUILD_SCRIPT OUTDIR: runs the guest build where it can run (root, or an
# unprivileged user namespace for mmdebstrap), else exits 77 (CTest: skipped) with the reason.
script=${1:?}
out=${2:?}
if [ "$(id -u)" != 0 ] && ! unshare --user --map-root-user true 2>/dev/null; then
  echo "SKIP: the guest build needs root or unprivileged user namespaces (mmdebstrap)"
  exit 77
fi
for tool in mmdebstrap mkfs.erofs mkfs.ext4; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/deps)"; exit 77; }
done
exec "$script" "$out"
