#!/usr/bin/env python3
"""iperf3 throughput from a guest namespace to an iperf3 server on 127.0.0.1, through this stack
(the SYN forwarder and the service's guest TCP NAT, on the guest's TAP) and, side by side in the same
run, through the user-mode peers that do the same job (slirp4netns, pasta) and through the
kernel's own veth path as the ceiling.

Everything runs inside namespaces made here: an outer namespace whose only interface is a veth
pair with a default route into a sink namespace (so nothing can leave), the iperf3 servers on the
outer namespace's 127.0.0.1 (the veth ceiling's on the outer end of its own veth pair), and one
guest namespace per peer. Every peer runs in the outer namespace and serves its guest:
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
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

MTU = 65520
TAG = str(os.getpid())
OUTER = "tnb-out-" + TAG
SINK = "tnb-sink-" + TAG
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


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kw)


def ns_exec(ns, *args):
    return ["ip", "netns", "exec", ns] + list(args)


def wait_for(pred, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


class Bench:
    def __init__(self, build_dir, runs, seconds, peers, stack_args):
        self.prog = os.path.join(build_dir, "bench", "bench_net_throughput_stack")
        self.runs = runs
        self.seconds = seconds
        self.wanted = peers
        self.stack_args = stack_args
        self.namespaces = []
        self.procs = []  # (name, Popen) of the peers and our stack
        self.servers = {}  # port -> pid file
        self.peers = {}  # name -> (guest namespace, target address) or None when unavailable
        self.notes = []

    # ---- set-up -----------------------------------------------------------------------------

    def add_ns(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")

    def setup_outer(self):
        self.add_ns(OUTER)
        self.add_ns(SINK)
        sh("ip", "-n", OUTER, "link", "add", "up0", "mtu", str(MTU), "type", "veth",
           "peer", "name", "up1", "mtu", str(MTU), "netns", SINK)
        sh("ip", "-n", OUTER, "addr", "add", "198.51.100.1/24", "dev", "up0")
        sh("ip", "-n", SINK, "addr", "add", "198.51.100.2/24", "dev", "up1")
        sh("ip", "-n", OUTER, "link", "set", "up0", "up")
        sh("ip", "-n", SINK, "link", "set", "up1", "up")
        sh("ip", "-n", OUTER, "route", "add", "default", "via", "198.51.100.2")

    def start_server(self, port, bind="127.0.0.1"):
        pidfile = "/tmp/%s-iperf3-%d.pid" % (OUTER, port)
        if port in self.servers:
            self.stop_server(port)
        sh(*ns_exec(OUTER, "iperf3", "-s", "-D", "-B", bind, "-p", str(port),
                    "--pidfile", pidfile))
        self.servers[port] = (pidfile, bind)
        wait_for(lambda: os.path.exists(pidfile), 5)

    def stop_server(self, port):
        pidfile, _ = self.servers.pop(port)
        try:
            with open(pidfile) as f:
                pid = int(f.read().strip() or 0)
            if pid > 0:
                os.kill(pid, 15)
        except (OSError, ValueError):
            pass

    def spawn(self, name, args, **kw):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.PIPE, text=True, **kw)
        self.procs.append((name, p))
        return p

    def has_route(self, ns):
        r = sh("ip", "-n", ns, "-4", "route", "show", "default", check=False)
        return r.returncode == 0 and "default" in r.stdout

    def setup_ours(self):
        if not os.access(self.prog, os.X_OK):
            self.notes.append("ours: %s is not built" % self.prog)
            return
        p = self.spawn("ours", [self.prog, "--netns", OUTER, "--mtu", str(MTU)] + self.stack_args)
        line = p.stdout.readline().strip()
        if not line.startswith("netns="):
            self.notes.append("ours: did not start: %s %s" % (line, p.stderr.read()[-500:]))
            return
        self.peers["ours"] = (line[len("netns="):], "198.19.248.254")

    def setup_slirp(self):
        if shutil.which("slirp4netns") is None:
            self.notes.append("slirp4netns: not installed")
            return
        g = "tnb-slirp-" + TAG
        self.add_ns(g)
        self.spawn("slirp4netns", ns_exec(OUTER, "slirp4netns", "--configure",
                                          "--mtu=%d" % MTU, "--netns-type=path",
                                          "/run/netns/" + g, "tap0"))
        if not wait_for(lambda: self.has_route(g)):
            self.notes.append("slirp4netns: the guest was not configured")
            return
        self.peers["slirp4netns"] = (g, "10.0.2.2")

    def setup_pasta(self):
        if shutil.which("pasta") is None:
            self.notes.append("pasta: not installed")
            return
        g = "tnb-pasta-" + TAG
        self.add_ns(g)
        self.spawn("pasta", ns_exec(OUTER, "pasta", "-f", "-q", "--runas", "0:0",
                                    "--config-net", "-4", "-t", "none", "-u", "none",
                                    "-T", "none", "-U", "none", "--netns", g))
        if not wait_for(lambda: self.has_route(g)):
            self.notes.append("pasta: the guest was not configured")
            return
        # The gateway pasta copied from the outer namespace stands for its loopback.
        gw = sh("ip", "-n", g, "-4", "route", "show", "default").stdout.split()
        self.peers["pasta"] = (g, gw[gw.index("via") + 1])

    def setup_veth(self):
        g = "tnb-veth-" + TAG
        self.add_ns(g)
        sh("ip", "-n", OUTER, "link", "add", "vo0", "mtu", str(MTU), "type", "veth",
           "peer", "name", "vg0", "mtu", str(MTU), "netns", g)
        sh("ip", "-n", OUTER, "addr", "add", "192.0.2.1/24", "dev", "vo0")
        sh("ip", "-n", g, "addr", "add", "192.0.2.2/24", "dev", "vg0")
        sh("ip", "-n", OUTER, "link", "set", "vo0", "up")
        sh("ip", "-n", g, "link", "set", "vg0", "up")
        self.peers["veth"] = (g, "192.0.2.1")

    # ---- measuring --------------------------------------------------------------------------

    def iperf(self, peer, streams, reverse):
        g, target = self.peers[peer]
        args = ns_exec(g, "iperf3", "-c", target, "-p", str(PORTS[peer]), "-t",
                       str(self.seconds), "-P", str(streams), "-J", "--connect-timeout", "3000")
        if reverse:
            args.append("-R")
        try:
            r = sh(*args, check=False, timeout=self.seconds + 20)
        except subprocess.TimeoutExpired:
            return None, "iperf3 timed out"
        try:
            j = json.loads(r.stdout)
        except ValueError:
            return None, (r.stderr or r.stdout).strip()[-300:]
        if "error" in j:
            return None, j["error"]
        return j["end"]["sum_received"]["bits_per_second"] / 1e9, None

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
                        # A server left in an aborted test would refuse the next one.
                        self.start_server(PORTS[p], self.servers[PORTS[p]][1])
                    results[(p, c)].append(v)
        return configs, results, failures

    def peer_pid(self, peer):
        for name, p in self.procs:
            if name == peer:
                return p.pid
        return None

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
            pid = self.peer_pid(peer)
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
            out[peer] = (statistics.median(rates) if rates else 0.0, kib)
        return out

    def run(self):
        self.setup_outer()
        for p, port in PORTS.items():
            if p != "veth":
                self.start_server(port)
        for p, setup in (("ours", self.setup_ours), ("slirp4netns", self.setup_slirp),
                         ("pasta", self.setup_pasta), ("veth", self.setup_veth)):
            if p in self.wanted:
                setup()
        if "veth" in self.wanted:
            # The veth server binds the outer end's address, which exists once the pair does.
            self.start_server(PORTS["veth"], "192.0.2.1")
        for p in self.peers:
            bind = "192.0.2.1" if p == "veth" else "127.0.0.1"
            self.spawn("conn-server", ns_exec(OUTER, sys.executable, "-c", CONN_SERVER, bind,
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
                m = statistics.median(runs) if runs else 0.0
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

    def cleanup(self):
        for name, p in reversed(self.procs):
            if p.poll() is not None:
                continue
            if name == "ours":
                p.stdin.close()  # our stack ends when its stdin does
                try:
                    p.wait(timeout=10)
                    err = p.stderr.read().strip()
                    if err:
                        print(err, file=sys.stderr)
                    continue
                except subprocess.TimeoutExpired:
                    pass
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for port in list(self.servers):
            self.stop_server(port)
        for ns in reversed(self.namespaces):
            sh("ip", "netns", "del", ns, check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("TAMS_BENCH_RUNS", "3")))
    ap.add_argument("--seconds", type=int,
                    default=int(os.environ.get("TAMS_BENCH_SECONDS", "5")))
    ap.add_argument("--peers", default=",".join(PORTS))
    ap.add_argument("--stack-arg", action="append", default=[])
    a = ap.parse_args()
    peers = a.peers.split(",")
    for p in peers:
        if p not in PORTS:
            sys.exit("net-throughput: unknown peer %r (known: %s)" % (p, ", ".join(PORTS)))
    if os.geteuid() != 0:
        sys.exit("net-throughput: needs root (network namespaces)")
    if shutil.which("iperf3") is None:
        sys.exit("net-throughput: iperf3 is not installed")
    if a.runs < 1 or a.seconds < 1:
        sys.exit("net-throughput: --runs and --seconds must be at least 1")
    b = Bench(a.build_dir, a.runs, a.seconds, peers, a.stack_arg)
    try:
        b.run()
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
