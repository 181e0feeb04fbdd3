#!/bin/bash
# platform_words_test.sh BUILD_DIR SOURCE_DIR: the texts a user reads name this system's own
# platform. Every string of the built executables (the service, the command-line tool, the
# application and the helpers) and every line of the guest's programs is searched for the names
# of another desktop platform and its parts; one found is a text to say in a Linux product's words
# (the host, `tams-host`, the user's home, systemd, the file manager, the system tray).
# Names that are interfaces rather than texts stay, listed below with where they come from.
set -euo pipefail
build=$1
src=$2
command -v strings >/dev/null || { echo "SKIP: strings (binutils) is not installed"; exit 77; }
# ("Mac" only as a word of a text: short runs of bytes in code read as strings too.)
words='\bmacOS\b|(^|[ "(])Mac([ ,.;:!?)]|$)|\bOS X\b|\bApple\b|\bFinder\b|\bKeychain\b|\blaunchctl\b|\blaunchd\b|\bmenu bar\b|\bDock\b'
# Exact strings that are names, not texts:
#   launchd   the service's command-line flag (-launchd) that its starters pass
allowed='^(launchd)$'
found=0
check() {  # check LABEL: reads lines on stdin, prints those with a word not allowed
  local label=$1 line
  while IFS= read -r line; do
    grep -qE "$allowed" <<<"$line" && continue
    echo "$label: $line"
    found=1
  done < <(grep -E "$words" | sort -u)
}
n=0
for exe in "$build"/bin/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  head -c 4 "$exe" | grep -q ELF || continue
  n=$((n + 1))
  check "$(basename "$exe")" < <(strings -n 6 "$exe")
done
[ "$n" -ge 4 ] || { echo "FAIL: only $n executables in $build/bin"; exit 1; }
for f in "$src"/assets/guest/* "$src"/assets/guest/tamsagent/*.go; do
  [ -f "$f" ] || continue
  case $f in *_test.go) continue ;; esac
  check "assets/guest/$(basename "$f")" < <(grep -v '^\s*#' "$f")
done
[ "$found" = 0 ] || { echo "FAIL: texts that name another platform (above)"; exit 1; }
echo "PASS: $n executables and the guest's programs name no other platform"
