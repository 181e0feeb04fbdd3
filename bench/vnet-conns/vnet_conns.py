#!/usr/bin/env python3
"""Connection costs through the virtual network (the product's Network and its guest TCP NAT,
its NIC on the guest's TAP) beside the user-mode peers that do the same job (slirp4netns,
pasta), all in namespaces of the benchmark's own (bench/lib/netpeers.py), with the same client
and echo server (bench_vnet_conns) on every path: the client in the guest namespace, the echo
server on the outer namespace's 127.0.0.1, reached through each peer's host NAT address.

First, once per peer (each peer's process still fresh), half-open SYNs: TAMS_BENCH_SYNS SYNs
(default 5,000, 10,000 a second) from a raw socket in the guest namespace to a port of the echo
server, with the guest kernel's resets to the answers held back (iptables), so that no
handshake completes; the peer process's memory and threads at their highest until 2 s after,
and whether a real connection then still completes (and how long its connect() took); "host
conns" counts the connections the peer then holds open to the echo server for SYNs whose
handshake never completed.

Then each run measures, peer after peer:
  conn     connect+close pairs per second, one client thread (TAMS_BENCH_CONNS, default 2,000
           pairs), and connect() p50/p99 in microseconds from the same pairs
  conn8    the same with 8 client threads (TAMS_BENCH_CONNS8 pairs each, default 500)
  rtt      1-byte round trips on one open connection, p50/p99 (TAMS_BENCH_RTTS, default 20,000)
  idle     TAMS_BENCH_IDLE_CONNS connections (default 1,000), each relayed end to end (one round
           trip) and then idle: the growth of the peer process's resident memory (KiB) and
           thread count (from /proc) per connection

The CPU time (user + system, /proc/PID/stat) that each peer's process spends over the 1- and
8-thread loops together, per connect+close pair, is cpu_us_per_conn; it swings far less from run
to run than the wall-clock figures.

Usage: run BUILD_DIR [--runs N] [--peers ours,slirp4netns,pasta] [--callgrind]
  (runs default to 3, or TAMS_BENCH_RUNS)
--callgrind runs only ours, under valgrind's callgrind, and counts the instructions our process
executes per connect+close pair of one client (TAMS_BENCH_CALLGRIND_CONNS pairs, default 1,000,
after 200 that warm it up; instrumentation is switched on and off around the loop only), for A/B
comparisons of a change: the count is nearly the same from run to run, where times are not.
Its last line: callgrind_ir_per_conn=… callgrind_conns=… callgrind_out=FILE (the profile, for
callgrind_annotate).
The last line (medians of the runs; the ratios ours / pasta, each oriented so that above 1 means
ours is better: pasta's time or memory over ours, our rate over pasta's; memory below 0.1 KiB
counts as 0.1), except connect_p99_ratio_pasta: our connect() p99 over pasta's, so that at or
below 1 ours is not slower:
  conn_per_s=… conn8_per_s=… connect_p99_us=… rtt_p99_us=… idle_conn_kib=… threads_per_conn=…
  conn_ratio_pasta=… conn8_ratio_pasta=… connect_p99_ratio_pasta=… rtt_p99_ratio_pasta=…
  idle_kib_ratio_pasta=… conn_ratio_slirp4netns=… half_open_kib=… half_open_bytes_per_syn=…
  cpu_us_per_conn=… slirp4netns_cpu_us_per_conn=… pasta_cpu_us_per_conn=…
  cpu_us_per_conn_ratio_pasta=…
  (half_open_*: our peak growth over the half-open SYNs, in all and per SYN sent;
  cpu_us_per_conn_ratio_pasta: ours over pasta's, at or below 1 when ours spends no more)
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netpeers  # noqa: E402
from netpeers import cpu_seconds, median, ns_exec, rss_kib, sh, thread_count  # noqa: E402

PEERS = ["ours", "slirp4netns", "pasta"]
ECHO_PORTS = {"ours": 5411, "slirp4netns": 5413, "pasta": 5414}
SYN_OFFSET = 50  # the half-open SYNs go to the peer's echo port + 50
CONNS = int(os.environ.get("TAMS_BENCH_CONNS", "2000"))
CONNS8 = int(os.environ.get("TAMS_BENCH_CONNS8", "500"))
RTTS = int(os.environ.get("TAMS_BENCH_RTTS", "20000"))
IDLE = int(os.environ.get("TAMS_BENCH_IDLE_CONNS", "1000"))
SYNS = int(os.environ.get("TAMS_BENCH_SYNS", "5000"))
SYN_PPS = 10000
CALLGRIND_CONNS = int(os.environ.get("TAMS_BENCH_CALLGRIND_CONNS", "1000"))
CALLGRIND_WARMUP = 200
# Room for the pairs of every run: each leaves a TIME_WAIT behind on one side.
WIDE_PORTS = {"net.ipv4.ip_local_port_range": "1024 65535", "net.ipv4.tcp_tw_reuse": "1"}


def parse_kv(text):
    out = {}
    for tok in text.split():
        k, eq, v = tok.partition("=")
        if eq:
            try:
                out[k] = float(v)
            except ValueError:
                pass
    return out


class Bench(netpeers.Bench):
    def __init__(self, args):
        super().__init__("tvc", args)
        self.stack = self.program("bench_vnet_stack")
        self.client = self.program("bench_vnet_conns")

    def setup(self):
        lab = self.lab
        lab.setup_outer()
        lab.sysctl(lab.outer, **WIDE_PORTS)
        ports = []
        for p in PEERS:
            ports += [ECHO_PORTS[p], ECHO_PORTS[p] + SYN_OFFSET]
        echo = lab.spawn("echo", ns_exec(lab.outer, self.client, "echo", "127.0.0.1",
                                         *[str(x) for x in ports]), stdout=subprocess.PIPE)
        if echo.stdout.readline().strip() != "ready":
            sys.exit("vnet-conns: the echo server did not start")
        setups = {
            "ours": lambda: lab.setup_ours("ours", self.stack, ["--link", "tap", "--mtu",
                                                                str(netpeers.MTU)]),
            "slirp4netns": lab.setup_slirp,
            "pasta": lab.setup_pasta,
        }
        for p in PEERS:
            if p in self.wanted:
                r = setups[p]()
                if r is not None:
                    self.peers[p] = r
                    lab.sysctl(r[0], **WIDE_PORTS)

    def client_run(self, peer, mode, *args, timeout=300):
        g, target = self.peers[peer]
        port = str(ECHO_PORTS[peer])
        try:
            r = sh(*ns_exec(g, self.client, mode, target, port, *[str(a) for a in args]),
                   check=False, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.notes.append("%s: %s timed out" % (peer, mode))
            return {}
        if r.returncode != 0:
            self.notes.append("%s: %s failed: %s" % (peer, mode, r.stderr.strip()[-200:]))
            return {}
        return parse_kv(r.stdout)

    def idle(self, peer):
        """(KiB, threads) per idle relayed connection, or (None, None)."""
        g, target = self.peers[peer]
        pid = self.lab.pid(peer)
        rss0, thr0 = rss_kib(pid), thread_count(pid)
        h = subprocess.Popen(ns_exec(g, self.client, "hold", target, str(ECHO_PORTS[peer]),
                                     str(IDLE)),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = h.stdout.readline().strip()
        time.sleep(1.0)
        rss1, thr1 = rss_kib(pid), thread_count(pid)
        h.stdin.close()
        h.wait(timeout=60)
        if line != "ready %d" % IDLE or None in (rss0, rss1, thr0, thr1):
            self.notes.append("%s: idle connections failed: %s" % (peer, line))
            return None, None
        time.sleep(0.5)  # the connections' ends reach the peer before the next measure
        return (rss1 - rss0) / float(IDLE), (thr1 - thr0) / float(IDLE)

    def measure(self):
        keys = ["conn", "conn8", "connect_p50", "connect_p99", "rtt_p50", "rtt_p99", "kib",
                "threads", "cpu_us"]
        res = {(p, k): [] for p in self.peers for k in keys}
        for _ in range(self.runs):
            for p in self.peers:
                pid = self.lab.pid(p)
                cpu0 = cpu_seconds(pid)
                r = self.client_run(p, "rate", 1, CONNS)
                if r:
                    res[(p, "conn")].append(r["pairs_per_s"])
                    res[(p, "connect_p50")].append(r["connect_p50_us"])
                    res[(p, "connect_p99")].append(r["connect_p99_us"])
                    if r["failures"]:
                        self.notes.append("%s: %d of %d connects failed" % (p, r["failures"],
                                                                           CONNS))
                r = self.client_run(p, "rate", 8, CONNS8)
                if r:
                    res[(p, "conn8")].append(r["pairs_per_s"])
                    if r["failures"]:
                        self.notes.append("%s: %d of %d connects failed (8 threads)" % (
                            p, r["failures"], 8 * CONNS8))
                cpu1 = cpu_seconds(pid)
                if cpu0 is not None and cpu1 is not None:
                    res[(p, "cpu_us")].append((cpu1 - cpu0) * 1e6 / (CONNS + 8 * CONNS8))
                r = self.client_run(p, "rtt", RTTS)
                if r:
                    res[(p, "rtt_p50")].append(r["rtt_p50_us"])
                    res[(p, "rtt_p99")].append(r["rtt_p99_us"])
                kib, thr = self.idle(p)
                if kib is not None:
                    res[(p, "kib")].append(kib)
                    res[(p, "threads")].append(thr)
        return {pk: median(v) for pk, v in res.items()}, res

    def syn_flood(self, peer):
        g, target = self.peers[peer]
        port = ECHO_PORTS[peer] + SYN_OFFSET
        pid = self.lab.pid(peer)
        rule = ["OUTPUT", "-p", "tcp", "-d", target, "--dport", str(port), "--tcp-flags",
                "RST", "RST", "-j", "DROP"]
        held = sh(*ns_exec(g, "iptables", "-A", *rule), check=False).returncode == 0
        if not held:
            self.notes.append("%s: iptables failed: the guest kernel resets the answered SYNs"
                              % peer)
        rss0, thr0 = rss_kib(pid), thread_count(pid)
        s = subprocess.Popen(ns_exec(g, self.client, "syn", target, str(port), str(SYNS),
                                     str(SYN_PPS)), stdout=subprocess.PIPE, text=True)
        peak_rss, peak_thr = rss0 or 0, thr0 or 0
        end = None
        while True:
            v, t = rss_kib(pid), thread_count(pid)
            peak_rss, peak_thr = max(peak_rss, v or 0), max(peak_thr, t or 0)
            if end is None and s.poll() is not None:
                end = time.time() + 2.0
            if end is not None and time.time() >= end:
                break
            time.sleep(0.05)
        sent = parse_kv(s.stdout.read()).get("sent", 0)
        # The host connections the peer opened for SYNs whose handshake never completed.
        ss = sh(*ns_exec(self.lab.outer, "ss", "-Htn", "state", "established",
                         "( sport = :%d )" % port), check=False)
        host_conns = len(ss.stdout.splitlines())
        probe = self.client_run(peer, "probe", 5000, timeout=30)
        if held:
            sh(*ns_exec(g, "iptables", "-D", *rule), check=False)
        return {"sent": sent, "host_conns": host_conns, "kib": peak_rss - (rss0 or 0),
                "threads": peak_thr - (thr0 or 0), "accepted": probe.get("accepted", 0),
                "connect_us": probe.get("connect_us", 0)}

    def run(self):
        self.setup()
        # The half-open SYNs first, while each peer's process is fresh: after the other measures
        # its allocator holds freed memory that the SYNs' records would take without growing.
        syn = {p: self.syn_flood(p) for p in self.peers}
        med, res = self.measure()
        for n in self.notes:
            print(n)
        print("%-12s %9s %9s %13s %13s %9s %9s %10s %11s %11s" % (
            "peer", "conn/s", "conn8/s", "connect p50", "connect p99", "rtt p50", "rtt p99",
            "KiB/idle", "thr/idle", "cpu us/conn"))
        for p in self.peers:
            print("%-12s %9.0f %9.0f %13.1f %13.1f %9.1f %9.1f %10.2f %11.4f %11.1f" % (
                p, med[(p, "conn")], med[(p, "conn8")], med[(p, "connect_p50")],
                med[(p, "connect_p99")], med[(p, "rtt_p50")], med[(p, "rtt_p99")],
                med[(p, "kib")], med[(p, "threads")], med[(p, "cpu_us")]))
        print("runs (conn/s, conn8/s, connect p99 us, rtt p99 us, KiB/idle, cpu us/conn):")
        for p in self.peers:
            print("  %-12s %s" % (p, "; ".join(
                " ".join("%.1f" % v for v in res[(p, k)])
                for k in ("conn", "conn8", "connect_p99", "rtt_p99", "kib", "cpu_us"))))
        print("%-12s %6s %11s %10s %10s %8s %11s" % ("half-open", "SYNs", "host conns",
                                                     "peak +KiB", "peak +thr", "accepts",
                                                     "connect us"))
        for p, r in syn.items():
            print("%-12s %6d %11d %10d %10d %8s %11.0f" % (
                p, r["sent"], r["host_conns"], r["kib"], r["threads"],
                "yes" if r["accepted"] else "no", r["connect_us"]))

        def get(p, k):
            return med.get((p, k), 0.0)

        def more(p, k):  # ours / p: higher is better
            d = get(p, k)
            return get("ours", k) / d if d > 0 else 0.0

        def less(p, k, floor=0.0):  # p / ours: lower is better
            if (p, k) not in med or ("ours", k) not in med:
                return 0.0
            o = max(get("ours", k), floor)
            return max(get(p, k), floor) / o if o > 0 else 0.0

        def over(p, k):  # ours / p: at or below 1, ours takes no longer
            if (p, k) not in med or ("ours", k) not in med:
                return 0.0
            d = get(p, k)
            return get("ours", k) / d if d > 0 else 0.0

        half_open = syn.get("ours", {}).get("kib", 0)
        print("conn_per_s=%.0f conn8_per_s=%.0f connect_p99_us=%.0f rtt_p99_us=%.0f "
              "idle_conn_kib=%.1f threads_per_conn=%.3f conn_ratio_pasta=%.3f "
              "conn8_ratio_pasta=%.3f connect_p99_ratio_pasta=%.3f rtt_p99_ratio_pasta=%.3f "
              "idle_kib_ratio_pasta=%.3f conn_ratio_slirp4netns=%.3f half_open_kib=%d "
              "half_open_bytes_per_syn=%.0f cpu_us_per_conn=%.1f slirp4netns_cpu_us_per_conn=%.1f "
              "pasta_cpu_us_per_conn=%.1f cpu_us_per_conn_ratio_pasta=%.3f" % (
                  get("ours", "conn"), get("ours", "conn8"), get("ours", "connect_p99"),
                  get("ours", "rtt_p99"), get("ours", "kib"), get("ours", "threads"),
                  more("pasta", "conn"), more("pasta", "conn8"), over("pasta", "connect_p99"),
                  less("pasta", "rtt_p99"), less("pasta", "kib", 0.1),
                  more("slirp4netns", "conn"), half_open,
                  half_open * 1024.0 / SYNS if SYNS else 0.0, get("ours", "cpu_us"),
                  get("slirp4netns", "cpu_us"), get("pasta", "cpu_us"), over("pasta", "cpu_us")))


class Callgrind(Bench):
    """Ours alone, under callgrind: the instructions per connect+close pair of one client."""

    def __init__(self, args):
        super().__init__(args)
        self.out = os.path.join(args.build_dir, "vnet-conns.callgrind.out")

    def run(self):
        lab = self.lab
        lab.setup_outer()
        lab.sysctl(lab.outer, **WIDE_PORTS)
        port = ECHO_PORTS["ours"]
        echo = lab.spawn("echo", ns_exec(lab.outer, self.client, "echo", "127.0.0.1", str(port)),
                         stdout=subprocess.PIPE)
        if echo.stdout.readline().strip() != "ready":
            sys.exit("vnet-conns: the echo server did not start")
        if os.path.exists(self.out):
            os.unlink(self.out)
        wrap = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--vgdb=yes",
                "--callgrind-out-file=" + self.out]
        r = lab.setup_ours("ours", self.stack, ["--link", "tap", "--mtu", str(netpeers.MTU)],
                           wrap=wrap)
        if r is None:
            sys.exit("vnet-conns: %s" % "; ".join(self.notes))
        self.peers["ours"] = r
        lab.sysctl(r[0], **WIDE_PORTS)
        pid = lab.pid("ours")
        w = self.client_run("ours", "rate", 1, CALLGRIND_WARMUP, timeout=600)
        if not w:
            sys.exit("vnet-conns: the warm-up failed: %s" % "; ".join(self.notes))
        sh("callgrind_control", "--instr=on", str(pid))
        r = self.client_run("ours", "rate", 1, CALLGRIND_CONNS, timeout=1200)
        sh("callgrind_control", "--instr=off", str(pid))
        if not r or r.get("failures"):
            sys.exit("vnet-conns: the measured loop failed: %s %s" % (r, "; ".join(self.notes)))
        # Our stack ends when its stdin does, and callgrind then writes its profile.
        p = dict(lab.procs)["ours"]
        p.stdin.close()
        p.wait(timeout=120)
        total = None
        with open(self.out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        if total is None:
            sys.exit("vnet-conns: no totals in %s" % self.out)
        print("instructions: %d over %d connect+close pairs" % (total, CALLGRIND_CONNS))
        print("callgrind_ir_per_conn=%.0f callgrind_conns=%d callgrind_out=%s" % (
            total / float(CALLGRIND_CONNS), CALLGRIND_CONNS, self.out))


def main():
    a = netpeers.parse_args(
        "vnet-conns", __doc__, PEERS, seconds=False, need_iperf=False,
        add=lambda ap: ap.add_argument("--callgrind", action="store_true"))
    client = os.path.join(a.build_dir, "bench", "bench_vnet_conns")
    if not os.access(client, os.X_OK):
        sys.exit("vnet-conns: %s is not built" % client)
    if shutil.which("iptables") is None:
        print("iptables is not installed: the half-open SYNs will be reset by the guest")
    if a.callgrind:
        if shutil.which("valgrind") is None or shutil.which("callgrind_control") is None:
            sys.exit("vnet-conns: --callgrind needs valgrind (scripts/packages.txt)")
        netpeers.run(Callgrind(a))
        return
    netpeers.run(Bench(a))


if __name__ == "__main__":
    main()
