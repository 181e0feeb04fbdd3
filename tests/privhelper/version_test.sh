#!/bin/bash
# version_test.sh SOURCE_DIR RELEASE BUILT_VERSION
#
# The helper's version rule on copies of its source folder: the same inputs give the same
# version (the build's own among them), a changed source of the helper gives a new one of the
# same release, and what is not the helper (its tests, another package) changes nothing.
set -euo pipefail
src=$1 release=$2 built=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version() { cmake -DDIR="$1" -DRELEASE="$release" -P "$src/cmake/HelperVersion.cmake" 2>&1; }
fails=0
check() {  # check WHAT WANT GOT
  if [ "$2" = "$3" ]; then echo "ok: $1 ($3)"; else echo "FAIL: $1: want $2, got $3"; fails=$((fails + 1)); fi
}
cp -a "$src/privhelper" "$work/a"
v=$(version "$src/privhelper")
check "the build's version is the rule's" "$built" "$v"
check "a copy of the same inputs" "$v" "$(version "$work/a")"
case "$v" in
  "${release#v}".*) echo "ok: release ${release#v} leads $v" ;;
  *) echo "FAIL: $v does not begin with ${release#v}"; fails=$((fails + 1)) ;;
esac
# What is not the helper: its tests and fuzzers, its client.
cp -a "$work/a" "$work/b"
echo "// another test" >> "$work/b/privhelper_test.cc"
echo "// another case" >> "$work/b/embedded_fuzz.cc"
mkdir -p "$work/b/phclient" && echo "// client" >> "$work/b/phclient/phclient.cc"
check "tests and the client are no input" "$v" "$(version "$work/b")"
# The helper's own sources, its units, its wire format.
for f in update.cc tamsider-privhelper.service wire/wire.cc sections.cc.in; do
  rm -rf "$work/c"
  cp -a "$work/a" "$work/c"
  echo "# changed" >> "$work/c/$f"
  w=$(version "$work/c")
  if [ "$w" != "$v" ] && [ "${w%.*}" = "${v%.*}" ]; then
    echo "ok: a change of $f gives $w, same release"
  else
    echo "FAIL: a change of $f gives $w (was $v)"
    fails=$((fails + 1))
  fi
done
# A new release with the same inputs.
w=$(cmake -DDIR="$work/a" -DRELEASE=v0.2.0-rc1 -P "$src/cmake/HelperVersion.cmake" 2>&1)
check "a new release, same inputs" "0.2.0.${v##*.}" "$w"
[ "$fails" = 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo PASS
