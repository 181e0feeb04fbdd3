#!/bin/sh
# go_test.sh PACKAGE_DIR CACHE_DIR: go test of one Go package of the guest, offline; exit 77
# (skipped) without Go.
command -v go >/dev/null || { echo "SKIP: go is not installed (golang-go)"; exit 77; }
cd "$1" || exit 1
mkdir -p "$2"
exec env CGO_ENABLED=0 GOFLAGS=-mod=mod GOPROXY=off GOCACHE="$2/cache" GOPATH="$2/path" go test -count=1 .
