#!/bin/bash
# The privileged helper end to end, as root, in a private mount namespace: tmpfs over
# /usr/local/bin, /run, /opt (the install folder) and /etc/systemd/system, so nothing of this
# machine is touched. systemctl and systemd-run are recorders (systemd does not run here). The
# network namespace is the test's own too: the helper makes the host bridges' TAPs in it.
#
#   e2e.sh <helper> <client> <preload.so> <activate.py> <socket unit> <service unit>
#
# Run through `unshare -m -n --propagation private`.
set -euo pipefail

HELPER=$1 CLIENT=$2 PRELOAD=$3 ACTIVATE=$4 SOCKET_UNIT=$5 SERVICE_UNIT=$6
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
for t in socat setpriv openssl objcopy systemd-socket-activate systemd-analyze; do
  command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }
done

W=$(mktemp -d /tmp/tams-ph-e2e.XXXXXX)
chmod 755 "$W"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- helper log"; cat "$W"/helper.log 2>/dev/null || true; echo "--- client log"; tail -n 20 "$W"/client.log 2>/dev/null || true; exit 1; }
# The helper's log is written by the activator's logger process a moment later: wait for lines.
log_has() { for _ in $(seq 100); do grep -q "$1" "$W"/helper.log && return 0; sleep 0.05; done; return 1; }
log_count() { for _ in $(seq 100); do [ "$(grep -c "$1" "$W"/helper.log)" = "$2" ] && return 0; sleep 0.05; done; return 1; }
# The socket file appears at bind(), a moment before listen(): a connection in between is
# refused. Waits (up to 10 s) until the namespace's socket table shows $SOCK listening.
wait_listening() {
  for _ in $(seq 200); do
    awk -v p="$SOCK" '$NF == p && $4 == "00010000" { f = 1 } END { exit !f }' /proc/net/unix &&
      return 0
    sleep 0.05
  done
  return 1
}
check() { local want=$1; shift; local got; got=$("$@" 2>>"$W"/client.log || true); [ "$got" = "$want" ] || fail "$*: want '$want', got '$got'"; }

NOBODY=65534
for d in /usr/local/bin /run /opt /etc/systemd/system; do mount -t tmpfs -o mode=755 tmpfs "$d"; done
mkdir -p /run/tamsider /opt/tamsider/bin /opt/tamsider/libexec
# Only the clients' group may reach the socket folder (the socket unit's 0660 for group tamsider).
chown root:$NOBODY /run/tamsider && chmod 750 /run/tamsider

# Recorders for systemd's tools; the transient unit of the uninstaller runs detached.
cat > "$W"/systemctl <<EOF
#!/bin/sh
echo "systemctl \$*" >> $W/calls
exit 0
EOF
cat > "$W"/systemd-run <<EOF
#!/bin/sh
echo "systemd-run \$*" >> $W/calls
while [ "\$1" != "--" ]; do shift; done; shift
setsid "\$@" >> $W/uninstaller.log 2>&1 < /dev/null &
exit 0
EOF
chmod 755 "$W"/systemctl "$W"/systemd-run
mount --bind "$W"/systemctl /usr/bin/systemctl
mount --bind "$W"/systemd-run /usr/bin/systemd-run

# A test signing key; v4 installed, v5 shipped beside the client, both authorising the client
# and socat (the raw frames below).
openssl genpkey -algorithm ed25519 -out "$W"/key.pem 2>/dev/null
openssl pkey -in "$W"/key.pem -pubout -outform DER | tail -c 32 > "$W"/key.bin
info() {
  printf '{"CFBundleIdentifier":"tamsider-privhelper","CFBundleVersion":"%s","LSMinimumSystemVersion":"12.3","SMAuthorizedClients":["/opt/tamsider/bin/vodu","/usr/bin/socat"]}' "$1"
}
info 4 > "$W"/info4; info 5 > "$W"/info5
objcopy --update-section .tamsider.key="$W"/key.bin --update-section .tamsider.info="$W"/info4 \
  "$HELPER" /opt/tamsider/libexec/tamsider-privhelper
objcopy --update-section .tamsider.key="$W"/key.bin --update-section .tamsider.info="$W"/info5 \
  "$HELPER" /opt/tamsider/bin/tamsider-privhelper
openssl pkeyutl -sign -rawin -inkey "$W"/key.pem -in /opt/tamsider/bin/tamsider-privhelper \
  -out /opt/tamsider/bin/tamsider-privhelper.sig
cp "$CLIENT" /opt/tamsider/bin/vodu
echo '#!/bin/sh' > /opt/tamsider/bin/docker
chmod 755 /opt/tamsider/bin/vodu /opt/tamsider/bin/docker
cp "$SOCKET_UNIT" "$SERVICE_UNIT" /etc/systemd/system/

echo "== the units"
systemd-analyze verify /etc/systemd/system/tamsider-privhelper.socket \
  /etc/systemd/system/tamsider-privhelper.service || fail "systemd-analyze verify"

echo "== socket activation under systemd-socket-activate"
SOCK=/run/tamsider/privhelper.sock
( umask 0; exec systemd-socket-activate --seqpacket -l $SOCK /opt/tamsider/libexec/tamsider-privhelper ) \
  2> "$W"/sa.log &
pids+=($!)
wait_listening || fail "$SOCK is not listening"
frame() { printf '%s' "$1" | socat -t 5 -b 2000000 - UNIX-CONNECT:$SOCK,type=5; }
route() { printf '{"__route":{"namespace":{"apiUser":{}},"pathComponents":["%s"],"messageType":null,"replyType":null,"sequentialReplyType":null,"expectsReply":false},"__request_id":"R1","__client_bookmark":""}' "$1"; }
reply=$(frame "$(route install)")
[ "$reply" = '{"__error":{"routeNotRegistered":{"_0":"install"}},"__request_id":"R1"}' ] || fail "unknown route: $reply"
reply=$(frame '{"__route":')
[ "$reply" = '{"__error":{"decodingError":{}},"__request_id":""}' ] || fail "malformed: $reply"
reply=$(python3 -c "
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.setsockopt(socket.SOL_SOCKET, 32, 4 << 20)  # SO_SNDBUFFORCE: one message above 1 MiB
s.connect('$SOCK'); s.send(b' ' * 1100000); sys.stdout.write(s.recv(65536).decode())")
[ "$reply" = '{"__error":{"decodingError":{}},"__request_id":""}' ] || fail "oversized: $reply"
reply=$(frame '{"__route":{"namespace":{"apiUser":{},"x":{}},"pathComponents":["symlink"]},"__request_id":"R2"}')
[ "$reply" = '{"__error":{"decodingError":{}},"__request_id":""}' ] || fail "two-key enumeration: $reply"
reply=$(frame "$(route install)")   # still serving
[ -n "$reply" ] || fail "serving stopped after bad frames"
grep -q "^starting server" "$W"/sa.log || fail "no 'starting server'"
# Idle exit: 15 s after the last request, then the activator (which exec'd the helper) is gone.
t0=$(date +%s.%N)
wait "${pids[0]}" || true
t1=$(date +%s.%N)
grep -q "^idle, exiting" "$W"/sa.log || fail "no 'idle, exiting'"
awk -v a="$t0" -v b="$t1" 'BEGIN { d = b - a; exit !(d >= 14.5 && d <= 17.5) }' || fail "idle exit after $t0..$t1"
echo "idle exit after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s"

echo "== the service's client as an unprivileged user"
rm -f $SOCK
python3 "$ACTIVATE" $SOCK "$W"/helper.log /opt/tamsider/libexec/tamsider-privhelper &
pids+=($!)
wait_listening || fail "$SOCK is not listening"
as_user() { env -i PATH=/usr/bin:/bin HOME=/nonexistent setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups "$@"; }
# The first request updates v4 to the signed v5, which then makes the link.
check ok as_user /opt/tamsider/bin/vodu symlink /opt/tamsider/bin/docker /usr/local/bin/docker
[ "$(readlink /usr/local/bin/docker)" = /opt/tamsider/bin/docker ] || fail "no docker link"
cmp -s /opt/tamsider/libexec/tamsider-privhelper /opt/tamsider/bin/tamsider-privhelper || fail "not updated"
[ "$(stat -c '%u:%g %a' /opt/tamsider/libexec/tamsider-privhelper)" = "0:0 755" ] || fail "mode after update"
log_has "updated, restarting" || fail "no update"
grep -qx "updated privhelper" "$W"/client.log || fail "the client did not see the update"
# v5 serves now: the same offer is the same version, and the link is already in place.
log_count " starting server" 2 || fail "v5 not started"
check ok as_user /opt/tamsider/bin/vodu symlink /opt/tamsider/bin/docker /usr/local/bin/docker

echo "== refused destinations"
mkdir /usr/local/bin/kubectl
python3 -c "import socket; s = socket.socket(socket.AF_UNIX); s.bind('/run/docker.sock')"
mkdir -p "$W"/home/run && chown -R $NOBODY "$W"/home
for dest in /usr/local/bin/../bin/docker /usr/local/bin//docker /usr/local/bin/kubectl /usr/local/bin/ \
            /usr/local/bin/sudo /etc/passwd; do
  check pathNotAllowed as_user /opt/tamsider/bin/vodu symlink /opt/tamsider/bin/docker "$dest"
done
[ -d /usr/local/bin/kubectl ] || fail "directory removed"
check existingSocketLink as_user /opt/tamsider/bin/vodu symlink "$W"/home/run/docker.sock /var/run/docker.sock
[ -S /run/docker.sock ] || fail "foreign socket removed"
rm /run/docker.sock
check ok as_user /opt/tamsider/bin/vodu symlink "$W"/home/run/docker.sock /var/run/docker.sock
[ "$(readlink /run/docker.sock)" = "$W"/home/run/docker.sock ] || fail "no socket link"

echo "== host bridge TAPs for an unprivileged service"
# Anyone may open /dev/net/tun, as on a desktop; the TAP's owner decides who may attach.
mknod -m 666 /run/tun c 10 200 && mount --bind /run/tun /dev/net/tun
UUID=0F0C6E2A-9B3D-4C5E-8F70-112233445566 TAP=tams0f0c6e2a9b3
check ok as_user env TAMS_VZF_LOG=stderr /opt/tamsider/bin/vodu bridge $UUID 192.168.93.1 255.255.255.0 fd93::1
log_has "tap: $TAP for uid $NOBODY" || fail "no tap request logged"
# The bridge's close took the helper's TAP, its addresses and its route off the host.
if link=$(ip -d -o link show dev $TAP 2>/dev/null); then fail "the TAP stayed after the close: $link"; fi
[ -z "$(ip -o route show 192.168.93.0/24)" ] || fail "the route stayed: $(ip -o route show 192.168.93.0/24)"
# Again: the helper makes it again.
n=$(grep -c "tap: $TAP" "$W"/helper.log)
check ok as_user env TAMS_VZF_LOG=stderr /opt/tamsider/bin/vodu bridge $UUID 192.168.93.1 255.255.255.0 fd93::1
sleep 0.2
[ "$(grep -c "tap: $TAP" "$W"/helper.log)" = $((n + 1)) ] || fail "the helper was not asked again"
# Another user's TAP stays theirs.
ip tuntap add dev tams0f0c6e2a9b4 mode tap user 0
check invalidAccess as_user env TAMS_VZF_LOG=stderr /opt/tamsider/bin/vodu bridge 0F0C6E2A-9B4D-4C5E-8F70-112233445566 \
  192.168.94.1 255.255.255.0 fd94::1
grep -q "host-mode interface tams0f0c6e2a9b4: .*tams0f0c6e2a9b4 belongs to another user" \
  "$W"/client.log || fail "the refusal is not in the bridge's log line"

echo "== the guest's NFS share on the user's own folder"
# In this namespace nobody's password entry names a home of its own, which the helper trusts;
# the caller's HOME (/nonexistent here) says nothing.
NHOME="$W"/nhome
mkdir -p "$NHOME"/Tamsider "$W"/elsewhere && chown -R $NOBODY "$NHOME" "$W"/elsewhere
awk -F: -v OFS=: -v h="$NHOME" '$3 == 65534 { $6 = h } { print }' /etc/passwd > "$W"/passwd
mount --bind "$W"/passwd /etc/passwd
got=$(as_user /opt/tamsider/bin/vodu nfs-mount 2049 "$NHOME"/Tamsider 2>>"$W"/client.log || true)
# No NFS server answers on that port, and this kernel may have no NFS client: the mount itself
# fails, after every check passed, with the system call's reason.
[[ $got == "mount nfs: mount(): "* ]] || fail "nfs mount: $got"
echo "  the mount after the helper's checks: $got"
log_has "nfs mount: $NHOME/Tamsider for uid $NOBODY" || fail "no nfs request logged"
check "mount point $W/elsewhere is not this user's $NHOME/Tamsider" \
  as_user /opt/tamsider/bin/vodu nfs-mount 2049 "$W"/elsewhere
check "mount point $NHOME/x/../Tamsider is not this user's $NHOME/Tamsider" \
  as_user /opt/tamsider/bin/vodu nfs-mount 2049 "$NHOME"/x/../Tamsider
check "mount point /root/Tamsider is not this user's $NHOME/Tamsider" \
  as_user /opt/tamsider/bin/vodu nfs-unmount /root/Tamsider
check ok as_user /opt/tamsider/bin/vodu nfs-unmount "$NHOME"/Tamsider  # nothing mounted
rmdir "$NHOME"/Tamsider && ln -s "$W"/elsewhere "$NHOME"/Tamsider && chown -h $NOBODY "$NHOME"/Tamsider
check "$NHOME/Tamsider is a link or not a folder" \
  as_user /opt/tamsider/bin/vodu nfs-mount 2049 "$NHOME"/Tamsider
umount /etc/passwd

echo "== clients that are not the installed one"
cp /opt/tamsider/bin/vodu "$W"/vodu
check insecure as_user "$W"/vodu symlink /opt/tamsider/bin/docker /usr/local/bin/tamsctl
mkdir "$W"/mark && chown $NOBODY "$W"/mark
cp "$PRELOAD" "$W"/preload.so && chown $NOBODY "$W"/preload.so
check insecure as_user env LD_PRELOAD="$W"/preload.so TAMS_PRELOAD_MARKER="$W"/mark/ran \
  /opt/tamsider/bin/vodu symlink /opt/tamsider/bin/docker /usr/local/bin/tamsctl
[ -e "$W"/mark/ran ] || fail "the preloaded library did not run (the check proved nothing)"
[ ! -e /usr/local/bin/tamsctl ] || fail "a refused client got its link"
log_has "error: insecure" || fail "refusals not logged"

echo "== uninstall by route"
check ok as_user /opt/tamsider/bin/vodu uninstall
for _ in $(seq 100); do [ -e /opt/tamsider/libexec/tamsider-privhelper ] || break; sleep 0.05; done
[ ! -e /opt/tamsider/libexec/tamsider-privhelper ] || fail "executable left"
[ ! -e /etc/systemd/system/tamsider-privhelper.socket ] || fail "socket unit left"
grep -q "systemd-run --no-block --quiet --collect --unit=tamsider-privhelper-uninstall -- /opt/tamsider/libexec/tamsider-privhelper uninstall" "$W"/calls \
  || fail "no transient unit"
grep -q "systemctl disable --now tamsider-privhelper.socket tamsider-privhelper.service" "$W"/calls \
  || fail "not disabled"
for _ in $(seq 100); do grep -q "uninstalled, exiting" "$W"/uninstaller.log && break; sleep 0.05; done
grep -q "uninstalled, exiting" "$W"/uninstaller.log || fail "uninstaller log"

echo "== host bridges without a helper"
# systemd stops the disabled socket unit: its socket goes with the activator.
kill "${pids[1]}"; wait "${pids[1]}" 2>/dev/null || true; rm -f $SOCK
: > "$W"/client.log
calls_before=$(wc -l < "$W"/calls)
check invalidAccess as_user env TAMS_VZF_LOG=stderr /opt/tamsider/bin/vodu bridge 0F0C6E2A-9B5D-4C5E-8F70-112233445566 \
  192.168.95.1 255.255.255.0 fd95::1
[ "$(grep -c "host-mode interface tams0f0c6e2a9b5" "$W"/client.log)" = 1 ] || fail "not one log line"
grep -q "no privileged helper is installed and answering" "$W"/client.log || fail "no reason given"
[ "$(wc -l < "$W"/calls)" = "$calls_before" ] || fail "the bridge tried to install the helper"
grep -q "admin prompt\|installing privhelper" "$W"/client.log && fail "the bridge showed a prompt"

echo "== uninstall by hand"
: > "$W"/calls
[ ! -e /opt/tamsider/libexec ] || fail "the uninstall left the executable's folder"
mkdir -p /opt/tamsider/libexec
cp "$HELPER" /opt/tamsider/libexec/tamsider-privhelper
cp "$SOCKET_UNIT" "$SERVICE_UNIT" /etc/systemd/system/
/opt/tamsider/libexec/tamsider-privhelper uninstall 2> "$W"/byhand.log || fail "uninstall by hand"
[ ! -e /opt/tamsider/libexec/tamsider-privhelper ] && [ ! -e /etc/systemd/system/tamsider-privhelper.service ] \
  || fail "files left"
grep -q "systemctl disable --now" "$W"/calls || fail "not disabled"
set +e
"$HELPER" uninstall abc 2> "$W"/abc.log; st=$?
set -e
[ $st = 1 ] && grep -q 'notProcessId(invalidArgument: "abc")' "$W"/abc.log || fail "uninstall abc"
[ "$("$HELPER" help 2>&1)" = $'args: ["help"]\nargument not recognized: help' ] || fail "help"
[ "$(cd "$(dirname "$HELPER")" && ./tamsider-privhelper)" = "Usage: ./tamsider-privhelper uninstall" ] || fail "usage"
echo PASS
