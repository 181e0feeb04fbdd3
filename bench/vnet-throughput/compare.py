#!/usr/bin/env python3
"""The short comparison that CI runs (ctest vnet_throughput_compare, labels netns and root): one
iperf3 stream each way through our network (the guest TCP NAT on the TAP, as `run` measures it)
and through pasta, side by side in namespaces of its own (bench/lib/netpeers.py), a few rounds
with the two peers taking turns. It fails when ours carries less than pasta by more than the
noise between runs: in either direction, the best of our rounds below MIN_RATIO times the best of
pasta's, also after as many rounds again. It times nothing of ours alone: each figure is compared
with the peer's of the same run.

Usage: compare BUILD_DIR [--rounds N] [--seconds S] [--min-ratio R]
Exit status: 0 passed, 1 failed (a row below the margin, or our network did not carry a run),
77 skipped (not root, no network namespaces or TUN device, pasta or iperf3 missing, the
benchmark's stack program not built). The last line is key=value figures: g2h_ratio, h2g_ratio
(ours / pasta, best of the rounds) and the Gbit/s of each side and direction.

Why the best of a few rounds: a shared machine only ever slows a run down, so the fastest of
three is the steadiest figure of a side, where a median of three still swings with the load of
the others. The minimums lie below the noise this comparison measured on the RelWithDebInfo
build (ours over pasta, best of three rounds of two seconds): eight runs on a host with other
work gave 0.84 to 1.22 guest to host, 1.08 to 1.44 host to guest; on an idle host, where pasta
carries more guest to host, 0.63 to 0.95 and 0.91 to 1.74. The download path that regressed to
0.45 times pasta's (medians of bench/vnet-throughput) gives 0.59 here, after the extra rounds.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netpeers  # noqa: E402

SKIP = 77
MIN_RATIO = 0.75  # host to guest
# Guest to host, pasta's figure swings with the host's load more than ours: 17 to 25 Gbit/s on an
# idle host (ours 14 to 19), where the ratio went from 0.63 to 0.95 for the same build, and for
# the build before the last changes to the stack too.
MIN_RATIO_G2H = 0.55
NAT_PORTS = {"ours": 5221, "pasta": 5224}  # the iperf3 servers on the host's loopback


def skip(why):
    print("vnet_throughput_compare: skipped: %s" % why)
    sys.exit(SKIP)


def can_make_namespaces():
    name = "tvc-probe-%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=2)
    ap.add_argument("--min-ratio", type=float, default=None)
    a = ap.parse_args()
    if a.rounds < 1 or a.seconds < 1:
        sys.exit("vnet_throughput_compare: --rounds and --seconds must be at least 1")

    prog = os.path.join(a.build_dir, "bench", "bench_vnet_stack")
    if os.geteuid() != 0:
        skip("needs root (network namespaces)")
    for tool in ("ip", "iperf3", "pasta"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    if not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    if not os.access(prog, os.X_OK):
        skip("%s is not built (Google Benchmark missing?)" % prog)
    if not can_make_namespaces():
        skip("network namespaces cannot be made here")

    lab = netpeers.Lab("tvc")
    try:
        lab.setup_outer()
        for p in NAT_PORTS.values():
            lab.start_iperf(p)
        peers = {}
        pasta = lab.setup_pasta()
        if pasta is None:
            skip("pasta did not start: %s" % "; ".join(lab.notes))
        ours = lab.setup_ours("ours", prog, ["--link", "tap", "--mtu", str(netpeers.MTU)])
        if ours is None:
            print("vnet_throughput_compare: FAIL: %s" % "; ".join(lab.notes))
            return 1
        peers["ours"], peers["pasta"] = ours, pasta

        best = {}
        errors = []

        def rounds(directions):
            for _ in range(a.rounds):
                for reverse in directions:
                    for p, (g, target) in peers.items():
                        v, err = lab.iperf(g, target, NAT_PORTS[p], a.seconds, 1, reverse)
                        if v is None:
                            errors.append("%s %s: %s" % (p, "h2g" if reverse else "g2h", err))
                            lab.restart_iperf(NAT_PORTS[p])
                            continue
                        key = (p, reverse)
                        best[key] = max(best.get(key, 0.0), v)

        def minimum(reverse):
            # --min-ratio, where given, holds for both directions.
            if a.min_ratio is not None:
                return a.min_ratio
            return MIN_RATIO if reverse else MIN_RATIO_G2H

        def behind(reverse):
            o, q = best.get(("ours", reverse), 0.0), best.get(("pasta", reverse), 0.0)
            return o == 0.0 or (q > 0.0 and o / q < minimum(reverse))

        rounds((False, True))
        # A direction that fell behind gets as many rounds again before it counts: a burst of
        # load from outside can spoil every round of one side, a regression spoils them all.
        again = [r for r in (False, True) if behind(r)]
        if again:
            print("vnet_throughput_compare: behind in %s; %d more rounds" % (
                ", ".join("h2g" if r else "g2h" for r in again), a.rounds))
            rounds(again)

        failed = False
        for e in errors:
            print("vnet_throughput_compare: a run failed: %s" % e)
        figures = {}
        for reverse, name in ((False, "g2h"), (True, "h2g")):
            o, q = best.get(("ours", reverse), 0.0), best.get(("pasta", reverse), 0.0)
            figures["%s_ours_gbps" % name] = o
            figures["%s_pasta_gbps" % name] = q
            if o == 0.0:
                print("vnet_throughput_compare: FAIL: ours carried no %s run" % name)
                failed = True
                continue
            if q == 0.0:
                # The peer failed every round: nothing to compare with, which is no fault of ours.
                print("vnet_throughput_compare: pasta carried no %s run; not compared" % name)
                continue
            r = o / q
            figures["%s_ratio" % name] = r
            verdict = "ok" if r >= minimum(reverse) else "FAIL"
            print("vnet_throughput_compare: %s ours %.2f Gbit/s, pasta %.2f Gbit/s, ratio %.3f "
                  "(at least %.2f): %s" % (name, o, q, r, minimum(reverse), verdict))
            failed = failed or r < minimum(reverse)
        print(" ".join("%s=%.3f" % kv for kv in sorted(figures.items())))
        return 1 if failed else 0
    finally:
        lab.cleanup()


if __name__ == "__main__":
    sys.exit(main())
