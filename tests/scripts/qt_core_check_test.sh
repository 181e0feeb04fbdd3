#!/bin/sh
# The configuration refuses Qt in the application's core packages: probe trees that include
# cmake/Tamsider.cmake and declare one header-only package each are configured; a package under
# app/ outside a qt/ folder that lists a Qt target must fail with the check's message, the same
# package in a qt/ folder or outside app/ must configure.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# probe NAME DIR KIND DEP WANT: a package of KIND (tams_library or tams_test) in DIR linking DEP;
# WANT is "ok" or "refused".
probe() {
  name=$1 dir=$2 kind=$3 dep=$4 want=$5
  src=$tmp/$name/src
  mkdir -p "$src/cmake" "$src/$dir"
  cp "$root/cmake/Tamsider.cmake" "$src/cmake/"
  cat >"$src/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.20)
project(probe NONE)
add_library(Threads::Threads INTERFACE IMPORTED)
add_library(Qt6::Widgets INTERFACE IMPORTED)
add_library(Qt6Core INTERFACE IMPORTED)
add_library(base_error INTERFACE IMPORTED)
include(cmake/Tamsider.cmake)
add_subdirectory($dir)
EOT
  if [ "$kind" = tams_library ]; then
    echo "tams_library(NAME probe_pkg HDRS p.h DEPS base_error $dep)" >"$src/$dir/CMakeLists.txt"
  else
    # A test without sources is enough for the check, which runs before anything is built.
    echo "tams_test(NAME probe_pkg_test DEPS base_error $dep)" >"$src/$dir/CMakeLists.txt"
  fi
  touch "$src/$dir/p.h"
  if timeout 60 cmake -S "$src" -B "$tmp/$name/build" >"$tmp/$name/log" 2>&1; then
    got=ok
  else
    got=refused
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: configuration $got, want $want"
    cat "$tmp/$name/log"
    fail=1
    return
  fi
  # CMake wraps its messages: the log is read as one line.
  if [ "$want" = refused ] && ! tr -s ' \n' '  ' <"$tmp/$name/log" |
    grep -qF "the application's core links no Qt ($dep); put views in a qt/ folder beside it"; then
    echo "FAIL $name: refused without the check's message"
    cat "$tmp/$name/log"
    fail=1
    return
  fi
  echo "ok $name ($got)"
}

probe core-library app/state/x tams_library Qt6::Widgets refused
probe core-test app/shell/x tams_test Qt6Core refused
probe not-a-qt-folder app/docker/qtless/y tams_library Qt6::Widgets refused
probe view app/state/qt tams_library Qt6::Widgets ok
probe nested-view app/docker/qt/rows tams_library Qt6::Widgets ok
probe core-without-qt app/state/x tams_library base_error ok
probe outside-app notifier/x tams_library Qt6::Widgets ok
[ "$fail" = 0 ] && echo "7 passed, 0 failed"
exit "$fail"
