"""The namespaces, network peers and servers that the network benchmarks share (net-throughput,
vnet-throughput, vnet-conns): everything runs inside namespaces made here, and everything made
here is undone by Lab.cleanup.

An outer namespace whose only interface is a veth pair with a default route into a sink
namespace (so nothing can leave) stands for the host: the servers listen on its 127.0.0.1, and
every user-mode peer runs in it and serves a guest namespace of its own:
  ours        our stack's program (given by the benchmark), which makes its guest namespace
              and prints "netns=NAME"; the guest reaches the host's loopback at the host NAT
              address 198.19.248.254
  slirp4netns --configure --mtu=65520; 10.0.2.2 is the outer namespace's loopback
  pasta       --runas 0:0 --config-net; the gateway address is the outer namespace's loopback
  veth        the kernel's own path, the ceiling: guest 192.0.2.2 to 192.0.2.1 on a veth pair
              with MTU 65520 (the outer end holds 192.0.2.1)

    lab = Lab("tnb")
    try:
        lab.setup_outer()
        lab.start_iperf(5201)
        guest, target = lab.setup_slirp()      # None and a note in lab.notes when unavailable
        gbps, err = lab.iperf(guest, target, 5201, seconds=5, streams=1, reverse=False)
    finally:
        lab.cleanup()
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MTU = 65520
OURS_GUEST = "198.19.248.2"
SLIRP_GUEST = "10.0.2.100"
VETH_OUTER = "192.0.2.1"
VETH_GUEST = "192.0.2.2"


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


def median(values):
    return statistics.median(values) if values else 0.0


def proc_status(pid, key):
    """A numeric field of /proc/PID/status (VmRSS in KiB, Threads), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def rss_kib(pid):
    return proc_status(pid, "VmRSS")


def cpu_seconds(pid):
    """The user and system time of a process, all its threads together (fields 14 and 15 of
    /proc/PID/stat), in seconds, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        # The command name, in parentheses, may hold spaces: the fields follow its last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def cpu_ms_per_gib(cpu_s, nbytes):
    """Milliseconds of CPU per GiB carried (2^30 bytes), or None without bytes or a figure."""
    if cpu_s is None or not nbytes:
        return None
    return cpu_s * 1000.0 / (nbytes / float(1 << 30))


def thread_count(pid):
    return proc_status(pid, "Threads")


def parse_args(name, doc, known_peers, seconds=True, need_iperf=True, add=None):
    """The command line every network benchmark takes: BUILD_DIR, --runs (TAMS_BENCH_RUNS,
    default 3), --seconds (TAMS_BENCH_SECONDS, default 5) where `seconds`, --peers (a comma
    list, by default `known_peers`) and what `add` adds to the parser. Ends the process with a
    message when the arguments or the machine (root, iperf3) do not serve."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("TAMS_BENCH_RUNS", "3")))
    if seconds:
        ap.add_argument("--seconds", type=int,
                        default=int(os.environ.get("TAMS_BENCH_SECONDS", "5")))
    ap.add_argument("--peers", default=",".join(known_peers))
    if add:
        add(ap)
    a = ap.parse_args()
    a.peers = a.peers.split(",")
    for p in a.peers:
        if p not in known_peers:
            sys.exit("%s: unknown peer %r (known: %s)" % (name, p, ", ".join(known_peers)))
    if os.geteuid() != 0:
        sys.exit("%s: needs root (network namespaces)" % name)
    if need_iperf and shutil.which("iperf3") is None:
        sys.exit("%s: iperf3 is not installed" % name)
    if seconds and (a.runs < 1 or a.seconds < 1):
        sys.exit("%s: --runs and --seconds must be at least 1" % name)
    if a.runs < 1:
        sys.exit("%s: --runs must be at least 1" % name)
    return a


class Bench:
    """What every network benchmark holds: its arguments (parse_args), its lab and the peers
    that started (name -> (guest namespace, the address of the outer namespace's loopback))."""

    def __init__(self, prefix, args):
        self.build_dir = args.build_dir
        self.runs = args.runs
        self.seconds = getattr(args, "seconds", None)
        self.wanted = args.peers
        self.lab = Lab(prefix)
        self.notes = self.lab.notes
        self.peers = {}

    def program(self, name):
        """A program of the build's bench folder."""
        return os.path.join(self.build_dir, "bench", name)


def run(bench):
    """Runs a benchmark object (its run method) and always undoes its lab."""
    try:
        bench.run()
    finally:
        bench.lab.cleanup()


def collapse(lines):
    """Log lines with each repeated message (time stamps aside) once, with its count."""
    order, counts = [], {}
    for line in lines:
        key = re.sub(r"\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? ", "", line)
        if key not in counts:
            order.append((key, line))
            counts[key] = 0
        counts[key] += 1
    return [line if counts[key] == 1 else "%s (%d times)" % (line, counts[key])
            for key, line in order]


class Lab:
    """The namespaces, processes and servers of one benchmark run. Names carry `prefix` and the
    process id, so that runs side by side do not meet."""

    def __init__(self, prefix):
        self.tag = str(os.getpid())
        self.prefix = prefix
        self.outer = "%s-out-%s" % (prefix, self.tag)
        self.sink = "%s-sink-%s" % (prefix, self.tag)
        self.namespaces = []
        self.procs = []  # (name, Popen) of the peers, our stack and the servers
        self.servers = {}  # (namespace, port) -> (pid file, bind address)
        self.files = []
        self.logs = {}  # name -> the file that holds the process's stderr
        self.notes = []

    def log(self, name):
        f = self.logs.get(name)
        if f is None:
            return ""
        f.flush()
        f.seek(0)
        return f.read()

    # ---- namespaces and processes ------------------------------------------------------------

    def add_ns(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")

    def guest_ns(self, peer):
        return "%s-%s-%s" % (self.prefix, peer, self.tag)

    def setup_outer(self):
        self.add_ns(self.outer)
        self.add_ns(self.sink)
        sh("ip", "-n", self.outer, "link", "add", "up0", "mtu", str(MTU), "type", "veth",
           "peer", "name", "up1", "mtu", str(MTU), "netns", self.sink)
        sh("ip", "-n", self.outer, "addr", "add", "198.51.100.1/24", "dev", "up0")
        sh("ip", "-n", self.sink, "addr", "add", "198.51.100.2/24", "dev", "up1")
        sh("ip", "-n", self.outer, "link", "set", "up0", "up")
        sh("ip", "-n", self.sink, "link", "set", "up1", "up")
        sh("ip", "-n", self.outer, "route", "add", "default", "via", "198.51.100.2")
        # The virtual network forwards guest pings through unprivileged ICMP sockets.
        self.sysctl(self.outer, **{"net.ipv4.ping_group_range": "0 2147483647"})

    def sysctl(self, ns, **values):
        """Sets per-namespace sysctls, e.g. sysctl(ns, **{"net.ipv4.tcp_tw_reuse": "1"})."""
        for k, v in values.items():
            sh(*ns_exec(ns, "sysctl", "-q", "-w", "%s=%s" % (k, v)), check=False)

    def spawn(self, name, args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
        """Starts a process that runs until cleanup. Its output goes nowhere unless asked for:
        a pipe nobody reads would stop it once full."""
        p = subprocess.Popen(args, stdout=stdout, stderr=stderr, stdin=subprocess.PIPE,
                             text=True)
        self.procs.append((name, p))
        return p

    def pid(self, name):
        for n, p in self.procs:
            if n == name:
                return p.pid
        return None

    def has_route(self, ns):
        r = sh("ip", "-n", ns, "-4", "route", "show", "default", check=False)
        return r.returncode == 0 and "default" in r.stdout

    # ---- iperf3 -------------------------------------------------------------------------------

    def start_iperf(self, port, bind="127.0.0.1", ns=None):
        """An iperf3 server (daemon) in `ns` (the outer namespace by default); bind None: every
        address."""
        ns = ns or self.outer
        pidfile = "/tmp/%s-iperf3-%s-%d.pid" % (self.outer, ns, port)
        if (ns, port) in self.servers:
            self.stop_iperf(port, ns)
        args = ["iperf3", "-s", "-D", "-p", str(port), "--pidfile", pidfile]
        if bind:
            args += ["-B", bind]
        sh(*ns_exec(ns, *args))
        self.servers[(ns, port)] = (pidfile, bind)
        wait_for(lambda: os.path.exists(pidfile), 5)

    def restart_iperf(self, port, ns=None):
        """Starts a server again, as it was: one left in an aborted test refuses the next."""
        ns = ns or self.outer
        self.start_iperf(port, self.servers[(ns, port)][1], ns)

    def stop_iperf(self, port, ns=None):
        pidfile, _ = self.servers.pop((ns or self.outer, port))
        try:
            with open(pidfile) as f:
                pid = int(f.read().strip() or 0)
            if pid > 0:
                os.kill(pid, 15)
        except (OSError, ValueError):
            pass

    def iperf(self, ns, target, port, seconds, streams, reverse):
        """Runs an iperf3 client in `ns`; returns (Gbit/s as the receiver measured, None) or
        (None, the error)."""
        r, err = self.iperf_result(ns, target, port, seconds, streams, reverse)
        return (r["gbps"], None) if r else (None, err)

    def iperf_result(self, ns, target, port, seconds, streams, reverse, cpu_pid=None):
        """As iperf, but returns ({"gbps", "bytes" (received), "cpu_s"}, None): with `cpu_pid`,
        "cpu_s" is the user and system time that process spent from just before the client
        started to just after it ended (None without one)."""
        args = ns_exec(ns, "iperf3", "-c", target, "-p", str(port), "-t", str(seconds),
                       "-P", str(streams), "-J", "--connect-timeout", "3000")
        if reverse:
            args.append("-R")
        cpu0 = cpu_seconds(cpu_pid) if cpu_pid else None
        try:
            r = sh(*args, check=False, timeout=seconds + 20)
        except subprocess.TimeoutExpired:
            return None, "iperf3 timed out"
        cpu1 = cpu_seconds(cpu_pid) if cpu_pid else None
        try:
            j = json.loads(r.stdout)
        except ValueError:
            return None, (r.stderr or r.stdout).strip()[-300:]
        if "error" in j:
            return None, j["error"]
        got = j["end"]["sum_received"]
        return {"gbps": got["bits_per_second"] / 1e9, "bytes": got["bytes"],
                "cpu_s": cpu1 - cpu0 if cpu0 is not None and cpu1 is not None else None}, None

    # ---- peers --------------------------------------------------------------------------------
    # Each returns (guest namespace, the address at which the guest reaches the outer
    # namespace's loopback), or None with the reason in self.notes.

    def setup_ours(self, name, prog, args=(), wrap=()):
        """`wrap`: a command that runs the program (valgrind's, say) in front of it."""
        if not os.access(prog, os.X_OK):
            self.notes.append("%s: %s is not built" % (name, prog))
            return None
        # Its log goes to a file, printed at clean-up.
        err = tempfile.TemporaryFile(mode="w+")
        self.logs[name] = err
        p = self.spawn(name, list(wrap) + [prog, "--netns", self.outer] + list(args),
                       stdout=subprocess.PIPE,
                       stderr=err)
        line = p.stdout.readline().strip()
        if not line.startswith("netns="):
            p.wait(timeout=10)
            self.notes.append("%s: did not start: %s %s" % (name, line, self.log(name)[-500:]))
            return None
        return line[len("netns="):], "198.19.248.254"

    def setup_slirp(self, name="slirp4netns", api_socket=None):
        """With `api_socket` (a path), slirp4netns listens there for host forwards."""
        if shutil.which("slirp4netns") is None:
            self.notes.append("%s: not installed" % name)
            return None
        g = self.guest_ns(name)
        self.add_ns(g)
        args = ["slirp4netns", "--configure", "--mtu=%d" % MTU]
        if api_socket:
            args.append("--api-socket=" + api_socket)
            self.files.append(api_socket)
        self.spawn(name, ns_exec(self.outer, *(args + ["--netns-type=path", "/run/netns/" + g,
                                                       "tap0"])))
        if not wait_for(lambda: self.has_route(g)):
            self.notes.append("%s: the guest was not configured" % name)
            return None
        if api_socket and not wait_for(lambda: os.path.exists(api_socket)):
            self.notes.append("%s: no API socket" % name)
            return None
        return g, "10.0.2.2"

    def slirp_hostfwd(self, api_socket, host_port, guest_port, host_addr="127.0.0.1"):
        """Adds a TCP host forward host_addr:host_port -> the guest's guest_port over the API
        socket; returns None or the error."""
        req = {"execute": "add_hostfwd",
               "arguments": {"proto": "tcp", "host_addr": host_addr, "host_port": host_port,
                             "guest_port": guest_port}}
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(api_socket)
                s.sendall(json.dumps(req).encode())
                s.shutdown(socket.SHUT_WR)
                answer = s.recv(4096).decode()
        except OSError as e:
            return str(e)
        return None if '"return"' in answer and "error" not in answer else answer.strip()

    def setup_pasta(self, name="pasta", tcp_forwards=()):
        """`tcp_forwards`: (host port, guest port) pairs pasta listens for on the outer side."""
        if shutil.which("pasta") is None:
            self.notes.append("%s: not installed" % name)
            return None
        g = self.guest_ns(name)
        self.add_ns(g)
        t = ",".join("%d:%d" % f for f in tcp_forwards) or "none"
        self.spawn(name, ns_exec(self.outer, "pasta", "-f", "-q", "--runas", "0:0",
                                 "--config-net", "-4", "-t", t, "-u", "none",
                                 "-T", "none", "-U", "none", "--netns", g))
        if not wait_for(lambda: self.has_route(g)):
            self.notes.append("%s: the guest was not configured" % name)
            return None
        # The gateway pasta copied from the outer namespace stands for its loopback.
        gw = sh("ip", "-n", g, "-4", "route", "show", "default").stdout.split()
        return g, gw[gw.index("via") + 1]

    def setup_veth(self, name="veth"):
        g = self.guest_ns(name)
        self.add_ns(g)
        sh("ip", "-n", self.outer, "link", "add", "vo0", "mtu", str(MTU), "type", "veth",
           "peer", "name", "vg0", "mtu", str(MTU), "netns", g)
        sh("ip", "-n", self.outer, "addr", "add", VETH_OUTER + "/24", "dev", "vo0")
        sh("ip", "-n", g, "addr", "add", VETH_GUEST + "/24", "dev", "vg0")
        sh("ip", "-n", self.outer, "link", "set", "vo0", "up")
        sh("ip", "-n", g, "link", "set", "vg0", "up")
        return g, VETH_OUTER

    # ---- clean-up -----------------------------------------------------------------------------

    def cleanup(self):
        # The servers first: a guest namespace that our stack made goes with our stack, and
        # the servers in it with it.
        for ns, port in list(self.servers):
            self.stop_iperf(port, ns)
        for name, p in reversed(self.procs):
            if p.poll() is not None:
                continue
            if name.startswith("ours"):
                p.stdin.close()  # our stack ends when its stdin does
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for name, _ in self.procs:
            for line in collapse(self.log(name).splitlines()):
                print(line, file=sys.stderr)
        for ns in reversed(self.namespaces):
            # What a benchmark started in a namespace and left running ends with it.
            pids = sh("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (OSError, ValueError):
                    pass
            sh("ip", "netns", "del", ns, check=False)
        for f in self.files:
            try:
                os.unlink(f)
            except OSError:
                pass
