#!/bin/sh
# The package sets of scripts/packages.txt: the main job's set (run) holds no test peer and no
# package that would start a daemon on installation; the test set holds the peers; no package
# is listed twice.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
run=$("$root/scripts/deps" --list run)
all=$("$root/scripts/deps" --list test)
fail=0
say() { echo "$*"; fail=1; }

for peer in docker.io tshark hping3 dnsmasq-base radvd gnome-keyring iperf3 socat netcat-openbsd; do
  echo "$run" | grep -qx "$peer" && say "run set holds the test peer $peer"
  echo "$all" | grep -qx "$peer" || say "test set lacks the test peer $peer"
done
for need in qemu-system-x86 mmdebstrap erofs-utils libarchive-tools cmake ninja-build; do
  echo "$run" | grep -qx "$need" || say "run set lacks $need"
done
dups=$(echo "$all" | sort | uniq -d)
[ -z "$dups" ] || say "listed twice: $dups"

# Installing the run set starts no service: none of its packages outside the base system
# (priority required or important, present on every Debian machine) ships a system service or
# socket unit or an init script. Packages that are not installed here are not checked.
for p in $run; do
  prio=$(dpkg-query -W -f='${Priority}' "$p" 2>/dev/null) || continue
  case "$prio" in required|important) continue ;; esac
  units=$(dpkg -L "$p" 2>/dev/null |
    grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket)$|^/etc/init\.d/' || true)
  [ -z "$units" ] || say "run package $p starts a service: $units"
done
[ $fail = 0 ] && echo "package sets ok: $(echo "$run" | wc -l) run, $(echo "$all" | wc -l) in all"
exit $fail
