#!/bin/bash
# The application's privileged-helper client against the real helper, as root, in a private
# mount namespace (tmpfs over /usr/local/bin, /run, /opt and /etc/systemd/system). The client
# runs as an unprivileged user from /opt/tamsider/bin/tamsider with the helper it offers beside
# it; systemctl and pkexec are recorders: `systemctl is-enabled` answers from a file, pkexec
# exits with the status asked for and, for 0, has this script install the helper (as root) the
# way the real installer would. Each run of the client is one launch of the application.
#
#   app_e2e.sh <helper> <client> <activate.py>
#
# Run through `unshare -m -n --propagation private`.
set -euo pipefail

HELPER=$1 CLIENT=$2 ACTIVATE=$3
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
for t in setpriv openssl objcopy python3; do
  command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }
done
[ -e /usr/bin/pkexec ] && [ -e /usr/bin/systemctl ] || { echo "SKIP: no pkexec or systemctl to stand in for"; exit 77; }
# Everything below changes mounts: only in a mount namespace of our own.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || { echo "FAIL: not in a private mount namespace"; exit 1; }

W=$(mktemp -d /tmp/tams-ph-app.XXXXXX)
chmod 755 "$W"
activator=""
# Stops the activator and the helper it runs (its child), by their pids.
stop_helper() {
  if [ -n "$activator" ]; then
    pkill -P "$activator" 2>/dev/null || true
    kill "$activator" 2>/dev/null || true
    wait "$activator" 2>/dev/null || true
  fi
  activator=""
  rm -f $SOCK
}
cleanup() {
  stop_helper
  rm -rf "$W"
}
SOCK=/run/tamsider/privhelper.sock
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- helper log"; cat "$W"/helper.log 2>/dev/null || true; echo "--- client log"; tail -n 20 "$W"/client.log 2>/dev/null || true; exit 1; }

NOBODY=65534
for d in /usr/local/bin /run /opt /etc/systemd/system; do mount -t tmpfs -o mode=755 tmpfs "$d"; done
mkdir -p /run/tamsider /opt/tamsider/bin
chown root:$NOBODY /run/tamsider && chmod 750 /run/tamsider
mkdir -p "$W"/req "$W"/home/.config && chown -R $NOBODY "$W"/req "$W"/home
touch "$W"/calls && chmod 666 "$W"/calls

printf '#!/bin/sh\necho "systemctl $*" >> %s/calls\n[ "$1" = is-enabled ] || exit 0\n[ -e %s/enabled ]\n' \
  "$W" "$W" > "$W"/systemctl
printf '#!/bin/sh\necho "pkexec $*" >> %s/calls\nst=$(cat %s/pkexec-status)\nif [ "$st" = 0 ]; then\n  touch %s/req/install\n  for i in $(seq 100); do [ -e %s/req/installed ] && break; sleep 0.05; done\nfi\nexit $st\n' \
  "$W" "$W" "$W" "$W" > "$W"/pkexec
chmod 755 "$W"/systemctl "$W"/pkexec
mount --bind "$W"/systemctl /usr/bin/systemctl
mount --bind "$W"/pkexec /usr/bin/pkexec

# A test signing key and versions 4 to 6 of the helper, serving the application's executable.
openssl genpkey -algorithm ed25519 -out "$W"/key.pem 2>/dev/null
openssl pkey -in "$W"/key.pem -pubout -outform DER | tail -c 32 > "$W"/key.bin
for v in 4 5 6; do
  printf '{"CFBundleIdentifier":"tamsider-privhelper","CFBundleVersion":"%s","LSMinimumSystemVersion":"12.3","SMAuthorizedClients":["/opt/tamsider/bin/vodu","/opt/tamsider/bin/tamsider"]}' $v > "$W"/info$v
  objcopy --update-section .tamsider.key="$W"/key.bin --update-section .tamsider.info="$W"/info$v \
    "$HELPER" "$W"/helper$v
  chmod 755 "$W"/helper$v
done
# The application ships v5, signed, beside itself.
cp "$W"/helper5 /opt/tamsider/bin/tamsider-privhelper
openssl pkeyutl -sign -rawin -inkey "$W"/key.pem -in /opt/tamsider/bin/tamsider-privhelper \
  -out /opt/tamsider/bin/tamsider-privhelper.sig
cp "$CLIENT" /opt/tamsider/bin/tamsider
printf '#!/bin/sh\n' > /opt/tamsider/bin/tamsctl
chmod 755 /opt/tamsider/bin/tamsider /opt/tamsider/bin/tamsctl

serve() {
  python3 "$ACTIVATE" $SOCK "$W"/helper.log /opt/tamsider/libexec/tamsider-privhelper &
  activator=$!
  # The socket file appears at bind(), a moment before listen(): a connection in between is
  # refused. Waits (up to 10 s) until the namespace's socket table shows $SOCK listening.
  for _ in $(seq 200); do
    awk -v p="$SOCK" '$NF == p && $4 == "00010000" { f = 1 } END { exit !f }' /proc/net/unix &&
      return 0
    sleep 0.05
  done
  fail "$SOCK is not listening"
}
# Installs helper version $1 and serves it, as the installer and systemd would.
install_helper() {
  stop_helper
  mkdir -p /opt/tamsider/libexec
  # A new file in place of the old (whose helper may still be ending).
  cp "$W"/helper$1 /opt/tamsider/libexec/.new && chmod 755 /opt/tamsider/libexec/.new
  mv -f /opt/tamsider/libexec/.new /opt/tamsider/libexec/tamsider-privhelper
  touch "$W"/enabled
  serve
}
# One launch of the application: its result and its count on one line.
launch() {
  env -i PATH=/usr/bin:/bin HOME="$W"/home XDG_CONFIG_HOME="$W"/home/.config \
    setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups /opt/tamsider/bin/tamsider "$@" \
    2>>"$W"/client.log | paste -sd' '
}
# A launch during which this script is the installer behind the pkexec recorder: the bundled
# helper, then served.
launch_installing() {
  launch "$@" > "$W"/out &
  local p=$!
  while kill -0 $p 2>/dev/null; do
    if [ -e "$W"/req/install ]; then
      rm -f "$W"/req/install
      mkdir -p /opt/tamsider/libexec
      cp /opt/tamsider/bin/tamsider-privhelper /opt/tamsider/libexec/tamsider-privhelper
      touch "$W"/enabled "$W"/installed-by-pkexec
      serve
      touch "$W"/req/installed
    fi
    sleep 0.02
  done
  wait $p || true
  cat "$W"/out
}
expect() { local want=$1; shift; local got; got=$(launch "$@" || true); [ "$got" = "$want" ] || fail "$*: want '$want', got '$got'"; }
LINK=(/opt/tamsider/bin/tamsctl /usr/local/bin/tamsctl)

echo "== not installed: the prompt dismissed in two launches, then denied"
echo 126 > "$W"/pkexec-status
expect "canceled count=1" "${LINK[@]}"
grep -qxE "pkexec /opt/tamsider/bin/tamsider-privhelper install .+" "$W"/calls ||
  fail "pkexec not asked for the bundled helper with a reason"
grep -qx "systemctl is-enabled --quiet tamsider-privhelper.socket" "$W"/calls || fail "no installed check"
grep -qx "installing privhelper" "$W"/client.log || fail "no 'installing privhelper'"
expect "canceled count=2" "${LINK[@]}"
echo 127 > "$W"/pkexec-status
expect "install privhelper: not authorized count=2" "${LINK[@]}"
[ ! -e /usr/local/bin/tamsctl ] || fail "a link without a helper"

echo "== not installed: approved"
echo 0 > "$W"/pkexec-status
launch_installing "${LINK[@]}" > "$W"/got
[ "$(cat "$W"/got)" = "ok count=0" ] || fail "approved: got '$(cat "$W"/got)'"
[ -e "$W"/installed-by-pkexec ] || fail "not installed through pkexec"
[ "$(readlink /usr/local/bin/tamsctl)" = /opt/tamsider/bin/tamsctl ] || fail "no link after the install"

echo "== installed, the same version: the update request succeeds"
rm /usr/local/bin/tamsctl
: > "$W"/calls; : > "$W"/client.log
expect "ok count=0" "${LINK[@]}"
[ -L /usr/local/bin/tamsctl ] || fail "no link"
if grep -q pkexec "$W"/calls; then fail "a prompt with the helper installed"; fi
if grep -q "updated privhelper" "$W"/client.log; then fail "an update of the same version"; fi

echo "== installed, older: the helper replaces itself"
install_helper 4
rm /usr/local/bin/tamsctl
: > "$W"/client.log
expect "ok count=0" "${LINK[@]}"
grep -qx "updated privhelper" "$W"/client.log || fail "no 'updated privhelper'"
cmp -s /opt/tamsider/libexec/tamsider-privhelper /opt/tamsider/bin/tamsider-privhelper || fail "not updated to the bundled one"
[ -L /usr/local/bin/tamsctl ] || fail "no link from the new helper"

echo "== installed, newer: nothing changes, the link is made"
install_helper 6
rm /usr/local/bin/tamsctl
expect "ok count=0" "${LINK[@]}"
cmp -s /opt/tamsider/libexec/tamsider-privhelper "$W"/helper6 || fail "a newer helper was replaced"
[ -L /usr/local/bin/tamsctl ] || fail "no link"

echo "== installed, the bundled helper signed with another key"
install_helper 4
cp /opt/tamsider/bin/tamsider-privhelper.sig "$W"/good.sig
openssl genpkey -algorithm ed25519 -out "$W"/other.pem 2>/dev/null
openssl pkeyutl -sign -rawin -inkey "$W"/other.pem -in /opt/tamsider/bin/tamsider-privhelper \
  -out /opt/tamsider/bin/tamsider-privhelper.sig
expect "badSignature count=0" "${LINK[@]}"
cmp -s /opt/tamsider/libexec/tamsider-privhelper "$W"/helper4 || fail "replaced by a badly signed helper"
cp "$W"/good.sig /opt/tamsider/bin/tamsider-privhelper.sig

echo "== installed but not answering"
stop_helper
: > "$W"/calls
expect "connectionInvalid count=0" "${LINK[@]}"
if grep -q pkexec "$W"/calls; then fail "a prompt although installed"; fi

echo "== links the helper refuses"
install_helper 5
expect "pathNotAllowed count=0" /opt/tamsider/bin/tamsctl /etc/passwd
rm -f /usr/local/bin/tamsctl && mkdir /usr/local/bin/tamsctl
got=$(launch "${LINK[@]}" || true)
case "$got" in
  "ok "*|"") fail "a directory at the link: '$got'" ;;
esac
[ -d /usr/local/bin/tamsctl ] || fail "the directory was replaced"
echo "a directory at the link: $got"
echo PASS
