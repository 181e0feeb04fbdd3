#!/bin/bash
# Records bulk_transfer.pcap: two real kernel TCP transfers between two network namespaces made
# here, over a veth pair with segmentation, receive offload and checksum offload switched off (so
# that every frame is a wire-sized segment with real checksums), captured on one end in both
# directions.
#   IPv4 10.77.0.1:* -> 10.77.0.2:5001: 120000 bytes up, then 30000 bytes down
#   IPv6 fd77::1:*   -> [fd77::2]:5002:  60000 bytes up, then 15000 bytes down
# Byte i of a stream is (i*7 + (i>>8)*13 + seed) & 0xff, seed 1 up and 2 down; the replay test
# computes the same bytes. Needs root. Usage: make_bulk_capture.sh [output.pcap]
set -euo pipefail
out=${1:-$(dirname "$0")/bulk_transfer.pcap}
a=grocap-a-$$
b=grocap-b-$$
dump_pid=
cleanup() {
  [ -n "$dump_pid" ] && kill "$dump_pid" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip -n "$a" link add veth0 type veth peer name veth1 netns "$b"
for ns in "$a" "$b"; do
  dev=$([ "$ns" = "$a" ] && echo veth0 || echo veth1)
  ip netns exec "$ns" ethtool -K "$dev" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$dev" up
done
ip -n "$a" addr add 10.77.0.1/24 dev veth0
ip -n "$b" addr add 10.77.0.2/24 dev veth1
ip -n "$a" addr add fd77::1/64 dev veth0 nodad
ip -n "$b" addr add fd77::2/64 dev veth1 nodad

transfer=$(mktemp)
trap 'rm -f "$transfer"; cleanup' EXIT
cat >"$transfer" <<'PY'
import socket, sys
def pattern(n, seed):
    return bytes(((i * 7 + (i >> 8) * 13 + seed) & 0xff) for i in range(n))
role, fam, addr, port, up, down = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
af = socket.AF_INET6 if fam == "6" else socket.AF_INET
def recv_all(s):
    chunks = []
    while True:
        c = s.recv(65536)
        if not c:
            return b"".join(chunks)
        chunks.append(c)
if role == "server":
    l = socket.socket(af, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port))
    l.listen(1)
    print("ready", flush=True)
    c, _ = l.accept()
    got = recv_all(c)
    assert got == pattern(up, 1), "upload differs"
    c.sendall(pattern(down, 2))
    c.close()
else:
    s = socket.create_connection((addr, port), timeout=10)
    s.sendall(pattern(up, 1))
    s.shutdown(socket.SHUT_WR)
    got = recv_all(s)
    assert got == pattern(down, 2), "download differs"
    s.close()
PY

ip netns exec "$b" tcpdump -i veth1 -s 0 -U -w "$out" tcp 2>/dev/null &
dump_pid=$!
sleep 1
py=$(command -v python3)
run() {  # family server-address port up down
  local ready
  ready=$(mktemp)
  ip netns exec "$b" timeout 30 "$py" "$transfer" server "$1" "$2" "$3" "$4" "$5" >"$ready" &
  local srv=$!
  for _ in $(seq 100); do grep -q ready "$ready" && break; sleep 0.1; done
  rm -f "$ready"
  ip netns exec "$a" timeout 20 "$py" "$transfer" client "$1" "$2" "$3" "$4" "$5"
  wait "$srv"
}
run 4 10.77.0.2 5001 120000 30000
run 6 fd77::2 5002 60000 15000
sleep 0.5
kill "$dump_pid"
wait "$dump_pid" 2>/dev/null || true
dump_pid=
echo "wrote $out ($(stat -c %s "$out") bytes)"
