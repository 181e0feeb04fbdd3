#!/usr/bin/env python3
"""iperf3 throughput from a guest namespace to an iperf3 server on 127.0.0.1, through this stack
(the SYN forwarder and the service's guest TCP NAT, on the guest's TAP) and, side by side in the same
run, through the user-mode peers that do the same job (slirp4netns, pasta) and through the
kernel's own veth path as the ceiling.

Everything runs inside namespaces the benchmark makes (bench/lib/netpeers.py): an outer
namespace whose only interface is a veth pair with a default route into a sink namespace (so
nothing can leave), the iperf3 servers on the outer namespace's 127.0.0.1 (the veth ceiling's on
the outer end of its own veth pair), and one guest namespace per peer. Every peer runs in the
outer namespace and serves its guest:
  ours        guest 198.19.248.2, connects to the host NAT address 198.19.248.254:5201, which
              the NAT dials as 127.0.0.1:5201
  slirp4netns --configure --mtu=65520; 10.0.2.2 is the outer namespace's loopback
  pasta       --runas 0:0 --config-net; the gateway address is the outer namespace's loopback
  veth        guest 192.0.2.2 to 192.0.2.1 on a veth pair with MTU 65520

Usage: run BUILD_DIR [--runs N] [--seconds S] [--peers ours,slirp4netns,pasta,veth]
            [--stack-arg ARG]...
  (runs and seconds default to 3 and 5, or TAMS_BENCH_RUNS and TAMS_BENCH_SECONDS; --stack-arg
  passes an option to our stack's program, e.g. --stack-arg=--rx-checksum-offload)
Prints one line per peer, stream count and direction (every run and the median, Gbit/s =
10^9 bit/s as iperf3's receiver measured), then the last line of key=value figures: single
stream, guest to host, medians, and the ratios of ours to each peer.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netpeers  # noqa: E402
from netpeers import median, ns_exec, rss_kib, sh  # noqa: E402

PORTS = {"ours": 5201, "slirp4netns": 5202, "pasta": 5203, "veth": 5204}
# The connection server of each peer listens on its iperf3 port + 100.
CONN_OFFSET = 100
CONN_RATE_N = int(os.environ.get("TAMS_BENCH_CONNS", "1000"))
IDLE_CONNS = int(os.environ.get("TAMS_BENCH_IDLE_CONNS", "500"))

# Holds every accepted connection until its client ends it, then closes it.
CONN_SERVER = r"""
import selectors, socket, sys
sel = selectors.DefaultSelector()
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[1], int(sys.argv[2]))); l.listen(4096); l.setblocking(False)
sel.register(l, selectors.EVENT_READ)
while True:
    for k, _ in sel.select():
        if k.fileobj is l:
            try:
                c, _ = l.accept()
            except OSError:
                continue
            c.setblocking(False); sel.register(c, selectors.EVENT_READ)
        else:
            try:
                d = k.fileobj.recv(4096)
            except OSError:
                d = b""
            if not d:
                sel.unregister(k.fileobj); k.fileobj.close()
"""

# Opens and ends connections one after the other; prints connections per second.
CONN_RATE = r"""
import socket, sys, time
h, p, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = time.time()
for i in range(n):
    s = socket.create_connection((h, p), timeout=5)
    s.shutdown(socket.SHUT_WR); s.recv(1); s.close()
print("%.1f" % (n / (time.time() - t)), flush=True)
"""

# Opens connections and holds them until stdin ends; prints "ready N" once they are open.
CONN_HOLD = r"""
import socket, sys
h, p, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ss = [socket.create_connection((h, p), timeout=10) for i in range(n)]
print("ready %d" % len(ss), flush=True)
sys.stdin.read()
"""


class Bench(netpeers.Bench):
    def __init__(self, args):
        super().__init__("tnb", args)
        self.prog = self.program("bench_net_throughput_stack")
        self.stack_args = args.stack_arg

    # ---- measuring --------------------------------------------------------------------------

    def iperf(self, peer, streams, reverse):
        g, target = self.peers[peer]
        return self.lab.iperf(g, target, PORTS[peer], self.seconds, streams, reverse)

    def measure(self):
        configs = [(1, False), (1, True), (8, False), (8, True)]
        results = {(p, c): [] for p in PORTS for c in configs}
        failures = {}
        # Peers take turns within each run, so that slow drifts of the machine hit all alike.
        for _ in range(self.runs):
            for c in configs:
                for p in PORTS:
                    if p not in self.peers:
                        continue
                    v, err = self.iperf(p, *c)
                    if v is None:
                        failures.setdefault(p, err)
                        v = 0.0
                        self.lab.restart_iperf(PORTS[p])
                    results[(p, c)].append(v)
        return configs, results, failures

    def measure_conns(self):
        """Connections per second (sequential open and close, the median of the runs) and the
        peer process's resident memory per idle connection (KiB) with IDLE_CONNS held open."""
        out = {}
        for peer, (g, target) in self.peers.items():
            port = str(PORTS[peer] + CONN_OFFSET)
            rates = []
            for _ in range(self.runs):
                r = sh(*ns_exec(g, sys.executable, "-c", CONN_RATE, target, port,
                                str(CONN_RATE_N)), check=False, timeout=300)
                try:
                    rates.append(float(r.stdout.strip()))
                except ValueError:
                    self.notes.append("%s: connection rate failed: %s" % (peer, r.stderr[-200:]))
            kib = None
            pid = self.lab.pid(peer)
            if pid is not None:
                before = rss_kib(pid)
                h = subprocess.Popen(ns_exec(g, sys.executable, "-c", CONN_HOLD, target, port,
                                             str(IDLE_CONNS)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                line = h.stdout.readline().strip()
                time.sleep(1.0)
                after = rss_kib(pid)
                h.stdin.close()
                h.wait(timeout=30)
                if line.startswith("ready") and before is not None and after is not None:
                    kib = (after - before) / float(IDLE_CONNS)
                else:
                    self.notes.append("%s: idle connections failed: %s" % (peer, line))
            out[peer] = (median(rates), kib)
        return out

    def run(self):
        lab = self.lab
        lab.setup_outer()
        for p, port in PORTS.items():
            if p != "veth":
                lab.start_iperf(port)
        setups = {"ours": lambda: lab.setup_ours("ours", self.prog,
                                                 ["--mtu", str(netpeers.MTU)] + self.stack_args),
                  "slirp4netns": lab.setup_slirp, "pasta": lab.setup_pasta,
                  "veth": lab.setup_veth}
        for p in PORTS:
            if p in self.wanted:
                r = setups[p]()
                if r is not None:
                    self.peers[p] = r
        if "veth" in self.wanted:
            # The veth server binds the outer end's address, which exists once the pair does.
            lab.start_iperf(PORTS["veth"], netpeers.VETH_OUTER)
        for p in self.peers:
            bind = netpeers.VETH_OUTER if p == "veth" else "127.0.0.1"
            lab.spawn("conn-server", ns_exec(lab.outer, sys.executable, "-c", CONN_SERVER, bind,
                                             str(PORTS[p] + CONN_OFFSET)))
        time.sleep(0.5)
        conns = self.measure_conns()
        configs, results, failures = self.measure()
        for n in self.notes:
            print(n)
        for p, err in failures.items():
            if p == "ours":
                print("ours: stack could not carry data (iperf3: %s)" % err)
            else:
                print("%s: a run failed (iperf3: %s)" % (p, err))
        print("%-12s %7s %-11s %s" % ("peer", "streams", "direction", "Gbit/s: runs -> median"))
        med = {}
        for p in PORTS:
            for c in configs:
                runs = results[(p, c)]
                m = median(runs)
                med[(p, c)] = m
                if p not in self.peers:
                    continue
                print("%-12s %7d %-11s %s -> %.2f" % (
                    p, c[0], "host->guest" if c[1] else "guest->host",
                    " ".join("%.2f" % v for v in runs), m))

        def ratio(peer):
            d = med[(peer, (1, False))]
            return med[("ours", (1, False))] / d if d > 0 else 0.0

        print("%-12s %12s %18s" % ("peer", "conns/s", "KiB/idle conn"))
        for p in PORTS:
            if p in conns:
                rate, kib = conns[p]
                print("%-12s %12s %18s" % (p, "%.0f" % rate if rate else "-",
                                           "%.1f" % kib if kib is not None else "-"))
        cf = lambda p, i: (conns.get(p) or (0.0, None))[i] or 0.0
        print("ours_gbps=%.2f slirp4netns_gbps=%.2f pasta_gbps=%.2f veth_gbps=%.2f "
              "ratio_slirp=%.3f ratio_pasta=%.3f ratio_veth=%.3f "
              "ours_conns_per_s=%.0f slirp4netns_conns_per_s=%.0f pasta_conns_per_s=%.0f "
              "veth_conns_per_s=%.0f ours_idle_kib=%.1f slirp4netns_idle_kib=%.1f "
              "pasta_idle_kib=%.1f" % (
                  med[("ours", (1, False))], med[("slirp4netns", (1, False))],
                  med[("pasta", (1, False))], med[("veth", (1, False))],
                  ratio("slirp4netns"), ratio("pasta"), ratio("veth"),
                  cf("ours", 0), cf("slirp4netns", 0), cf("pasta", 0), cf("veth", 0),
                  cf("ours", 1), cf("slirp4netns", 1), cf("pasta", 1)))


def main():
    a = netpeers.parse_args("net-throughput", __doc__, list(PORTS),
                            add=lambda ap: ap.add_argument("--stack-arg", action="append",
                                                           default=[]))
    netpeers.run(Bench(a))


if __name__ == "__main__":
    main()
