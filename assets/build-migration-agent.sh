#!/bin/bash
# Builds the root file system of the Docker migration agent image as a tar, from this machine's
# Debian packages (bash, GNU tar, coreutils) and our ocitar, with the shared libraries they use.
#
#   assets/build-migration-agent.sh OUT.tar PATH/TO/ocitar
#
# Import it with `docker import OUT.tar REGISTRY/tamsider/migration-agent:1`, push it to the
# registry and set TAMS_MIGRATION_AGENT_IMAGE to the pushed reference with its digest
# ("REGISTRY/tamsider/migration-agent:1@sha256:...").
set -euo pipefail
out=$1
ocitar=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
progs=(/bin/bash /bin/tar /usr/bin/stat /bin/mkdir /bin/rm /bin/cp /usr/bin/base64 /bin/sleep
       /bin/cat /bin/ls)
mkdir -p "$root/bin" "$root/tmp" "$root/usr/local/bin" "$root/dev" "$root/proc" "$root/sys" \
         "$root/etc" "$root/var/lib/docker"
chmod 1777 "$root/tmp"
for p in "${progs[@]}"; do install -m 755 "$(readlink -f "$p")" "$root/bin/$(basename "$p")"; done
install -m 755 "$ocitar" "$root/usr/local/bin/ocitar"
# Every shared library the programs load, at the same path.
for p in "${progs[@]}" "$ocitar"; do
  ldd "$p" | awk '/=>/ { print $3 } /^\t\// { print $1 }'
done | sort -u | while read -r lib; do
  [ -n "$lib" ] || continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
mkdir -p "$root/usr/bin"
for p in stat base64; do ln -sf /bin/$p "$root/usr/bin/$p"; done
echo 'root:x:0:0:root:/:/bin/bash' > "$root/etc/passwd"
echo 'PATH=/usr/local/bin:/bin:/usr/bin' > "$root/etc/environment"
tar --numeric-owner -C "$root" -cf "$out" .
