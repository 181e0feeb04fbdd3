#!/usr/bin/env python3
"""iperf3 through the virtual network (the product's Network: its guest TCP NAT and its TCP host
forwards) beside the user-mode peers that do the same job (slirp4netns, pasta) and the kernel's
veth path as the ceiling, all in namespaces of the benchmark's own (bench/lib/netpeers.py).

Paths:
  nat  iperf3 in the guest namespace to a server on the outer namespace's 127.0.0.1, through
       the host NAT address (ours: 198.19.248.254; slirp4netns: 10.0.2.2; pasta: its gateway;
       veth: the outer end), 1 and 8 streams, both directions (-R: host to guest)
  fwd  iperf3 in the outer namespace to a server in the guest namespace, through a TCP host
       forward (ours HostForwards::StartForward, slirp4netns add_hostfwd over its API socket,
       pasta -t; veth straight to the guest's address, the ceiling), 1 and 8 streams. The
       client dials the outer namespace's own non-loopback address (198.51.100.1), so that
       every peer carries the connection over its link to the guest, as it must for a VM.
  fwd-lo the same from 127.0.0.1, 1 stream: pasta then splices the connection to the guest
       namespace's own loopback (two sockets of one kernel, which only a namespace guest
       allows, never a VM); reported beside the others, not in a ratio of the last line
Our network runs twice: "ours" with its NIC on the guest's TAP (MTU 65520, as the peers sit on
theirs; the TAP offers checksum and segmentation offloads, as a VM's virtio-net device and the
veth pair do, and the stack takes the virtio-net header's word for a partial checksum) and
"ours-pair" on the datagram socket pair the service gives the hypervisor, its VM end relayed to
the guest's TAP (default MTU 65535: link 65517 behind the virtio-net header; no offloads, the
guest's kernel completes every checksum).

Usage: run BUILD_DIR [--runs N] [--seconds S] [--peers ours,ours-pair,slirp4netns,pasta,veth]
            [--pair-mtu N]
  (runs and seconds default to 3 and 5, or TAMS_BENCH_RUNS and TAMS_BENCH_SECONDS)
Each run also reads the CPU time (user + system, /proc/PID/stat) that the peer's process spent
around its iperf3 client, and divides it by the bytes carried: milliseconds of CPU per GiB, a
figure that swings less with the host's load than Gbit/s do. The kernel's veth path has no
process of its own (its work runs in the iperf3 processes), so it has none.

Prints one line per peer, path, stream count and direction (every run and the median of those
that did not fail, Gbit/s = 10^9 bit/s as iperf3's receiver measured, then the same for CPU
ms/GiB), then the last line of key=value figures (medians; ours on the TAP):
  ours_gbps, slirp4netns_gbps, pasta_gbps, veth_gbps   nat, 1 stream, guest to host
  ratio_slirp, ratio_pasta, ratio_veth                  ours / that peer on the same row
  ratio_pasta_8, ratio_pasta_rev, ratio_pasta_8_rev     8 streams; host to guest; both
  fwd_gbps, fwd_ratio_pasta                             fwd, 1 stream, and ours / pasta
  fwd_ratio_pasta_8                                     fwd, 8 streams, ours / pasta
  fwd_lo_gbps, fwd_lo_pasta_gbps                        fwd-lo, 1 stream, ours and pasta
  cpu_ms_per_gib                                        ours, nat, 1 stream, both directions
                                                        (their CPU over their bytes, per run)
  ours_pair_cpu_ms_per_gib, slirp4netns_cpu_ms_per_gib, pasta_cpu_ms_per_gib
                                                        the same of ours-pair and the peers
  cpu_per_gib_ratio_pasta                               cpu_ms_per_gib / pasta's (lower is
                                                        better)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netpeers  # noqa: E402
from netpeers import median  # noqa: E402

PEERS = ["ours", "ours-pair", "slirp4netns", "pasta", "veth"]
# The iperf3 server of each peer's nat path on the outer side, and the host port of its forward.
NAT_PORTS = {"ours": 5211, "ours-pair": 5212, "slirp4netns": 5213, "pasta": 5214, "veth": 5215}
FWD_PORTS = {"ours": 6211, "ours-pair": 6212, "slirp4netns": 6213, "pasta": 6214}
GUEST_PORT = 5301  # the iperf3 server in every guest namespace
NAT_CONFIGS = [(1, False), (1, True), (8, False), (8, True)]
FWD_CONFIGS = [1, 8]
# The outer namespace's own address on its link to the sink: a local address that is no loopback.
OUTER_ADDR = "198.51.100.1"


class Bench(netpeers.Bench):
    def __init__(self, args):
        super().__init__("tvt", args)
        self.prog = self.program("bench_vnet_stack")
        self.pair_mtu = args.pair_mtu
        self.slirp_api = "/tmp/%s-slirp.sock" % self.lab.outer

    def setup(self):
        lab = self.lab
        lab.setup_outer()
        for p in PEERS:
            if p in self.wanted and p != "veth":
                lab.start_iperf(NAT_PORTS[p])
        fwd = lambda p: ["--forward", "tcp:0.0.0.0:%d=tcp:%d" % (FWD_PORTS[p], GUEST_PORT)]
        setups = {
            "ours": lambda: lab.setup_ours("ours", self.prog, ["--link", "tap", "--mtu",
                                                               str(netpeers.MTU)] + fwd("ours")),
            "ours-pair": lambda: lab.setup_ours("ours-pair", self.prog,
                                                ["--link", "pair", "--mtu", str(self.pair_mtu)] +
                                                fwd("ours-pair")),
            "slirp4netns": lambda: lab.setup_slirp(api_socket=self.slirp_api),
            "pasta": lambda: lab.setup_pasta(tcp_forwards=[(FWD_PORTS["pasta"], GUEST_PORT)]),
            "veth": lab.setup_veth,
        }
        for p in PEERS:
            if p not in self.wanted:
                continue
            r = setups[p]()
            if r is None:
                continue
            self.peers[p] = r
            lab.start_iperf(GUEST_PORT, None, r[0])
        if "slirp4netns" in self.peers:
            err = lab.slirp_hostfwd(self.slirp_api, FWD_PORTS["slirp4netns"], GUEST_PORT,
                                    "0.0.0.0")
            if err:
                lab.notes.append("slirp4netns: add_hostfwd failed: %s" % err)
        if "veth" in self.peers:
            # The veth server binds the outer end's address, which exists once the pair does.
            lab.start_iperf(NAT_PORTS["veth"], netpeers.VETH_OUTER)

    def nat(self, p, streams, reverse):
        g, target = self.peers[p]
        return self.lab.iperf_result(g, target, NAT_PORTS[p], self.seconds, streams, reverse,
                                     self.lab.pid(p))

    def fwd(self, p, streams, source=OUTER_ADDR):
        if p == "veth":
            return self.lab.iperf_result(self.lab.outer, netpeers.VETH_GUEST, GUEST_PORT,
                                         self.seconds, streams, False)
        return self.lab.iperf_result(self.lab.outer, source, FWD_PORTS[p], self.seconds,
                                     streams, False, self.lab.pid(p))

    def measure(self):
        rows = ([("nat", c) for c in NAT_CONFIGS] + [("fwd", (n, False)) for n in FWD_CONFIGS] +
                [("fwd-lo", (1, False))])
        results = {(p, r): [] for p in PEERS for r in rows}
        failures = {}
        # Peers take turns within each run, so that slow drifts of the machine hit all alike.
        for _ in range(self.runs):
            for row in rows:
                path, (streams, reverse) = row
                for p in PEERS:
                    if p not in self.peers:
                        continue
                    if path == "nat":
                        v, err = self.nat(p, streams, reverse)
                    elif path == "fwd":
                        v, err = self.fwd(p, streams)
                    else:
                        v, err = self.fwd(p, streams, "127.0.0.1")
                    if v is None:
                        # A failed run counts in no median; its row says so.
                        failures.setdefault((p, path), err)
                        if path == "nat":
                            self.lab.restart_iperf(NAT_PORTS[p])
                        else:
                            self.lab.restart_iperf(GUEST_PORT, self.peers[p][0])
                    # Each run: {"gbps", "bytes", "cpu_s"}, or None when it failed.
                    results[(p, row)].append(v)
        return rows, results, failures

    def run(self):
        self.setup()
        rows, results, failures = self.measure()
        for n in self.notes:
            print(n)
        for (p, path), err in failures.items():
            print("%s: a %s run failed (iperf3: %s)" % (p, path, err))
        print("%-12s %-4s %7s %-11s %s" % ("peer", "path", "streams", "direction",
                                            "Gbit/s: runs -> median"))
        med = {}
        for row in rows:
            path, (streams, reverse) = row
            for p in PEERS:
                runs = results[(p, row)]
                med[(p, row)] = median([v["gbps"] for v in runs if v is not None])
                if p not in self.peers:
                    continue
                cpu = [None if v is None else netpeers.cpu_ms_per_gib(v["cpu_s"], v["bytes"])
                       for v in runs]
                cpu_text = ""
                if any(c is not None for c in cpu):
                    cpu_text = "   cpu ms/GiB: %s -> %.0f" % (
                        " ".join("-" if c is None else "%.0f" % c for c in cpu),
                        median([c for c in cpu if c is not None]))
                print("%-12s %-4s %7d %-11s %s -> %.2f%s" % (
                    p, path, streams,
                    "host->guest" if reverse or path.startswith("fwd") else "guest->host",
                    " ".join("fail" if v is None else "%.2f" % v["gbps"] for v in runs),
                    med[(p, row)], cpu_text))

        def m(p, path="nat", streams=1, reverse=False):
            return med[(p, (path, (streams, reverse)))]

        def ratio(p, path="nat", streams=1, reverse=False):
            d = m(p, path, streams, reverse)
            return m("ours", path, streams, reverse) / d if d > 0 else 0.0

        def cpu_per_gib(p):
            # One stream, both directions of the nat path: per run, their CPU over their bytes.
            per_run = []
            for a, b in zip(results[(p, ("nat", (1, False)))], results[(p, ("nat", (1, True)))]):
                if a is None or b is None or a["cpu_s"] is None or b["cpu_s"] is None:
                    continue
                c = netpeers.cpu_ms_per_gib(a["cpu_s"] + b["cpu_s"], a["bytes"] + b["bytes"])
                if c is not None:
                    per_run.append(c)
            return median(per_run)

        cpu_ours, cpu_pasta = cpu_per_gib("ours"), cpu_per_gib("pasta")

        print("ours_gbps=%.2f slirp4netns_gbps=%.2f pasta_gbps=%.2f veth_gbps=%.2f "
              "ratio_slirp=%.3f ratio_pasta=%.3f ratio_veth=%.3f ratio_pasta_8=%.3f "
              "ratio_pasta_rev=%.3f ratio_pasta_8_rev=%.3f fwd_gbps=%.2f fwd_ratio_pasta=%.3f "
              "fwd_ratio_pasta_8=%.3f fwd_lo_gbps=%.2f fwd_lo_pasta_gbps=%.2f "
              "cpu_ms_per_gib=%.0f ours_pair_cpu_ms_per_gib=%.0f slirp4netns_cpu_ms_per_gib=%.0f "
              "pasta_cpu_ms_per_gib=%.0f cpu_per_gib_ratio_pasta=%.3f" % (
                  m("ours"), m("slirp4netns"), m("pasta"), m("veth"),
                  ratio("slirp4netns"), ratio("pasta"), ratio("veth"),
                  ratio("pasta", streams=8), ratio("pasta", reverse=True),
                  ratio("pasta", streams=8, reverse=True),
                  m("ours", "fwd"), ratio("pasta", "fwd"), ratio("pasta", "fwd", streams=8),
                  m("ours", "fwd-lo"), m("pasta", "fwd-lo"),
                  cpu_ours, cpu_per_gib("ours-pair"), cpu_per_gib("slirp4netns"), cpu_pasta,
                  cpu_ours / cpu_pasta if cpu_pasta > 0 else 0.0))


def main():
    a = netpeers.parse_args("vnet-throughput", __doc__, PEERS,
                            add=lambda ap: ap.add_argument("--pair-mtu", type=int,
                                                           default=65535))
    if not 576 <= a.pair_mtu <= 65535:
        sys.exit("vnet-throughput: --pair-mtu must be 576 to 65535")
    netpeers.run(Bench(a))


if __name__ == "__main__":
    main()
