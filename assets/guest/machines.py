"""Linux machines for real: each machine is a Debian root with its own systemd, run by
systemd-nspawn in the guest.

    runtime = machines.Nspawn("/var/lib/tams/machines")
    runtime.available()                   # [("debian", "bookworm")]
    await runtime.create(record, user)    # the root: an overlay over the template, in a moment
    await runtime.start(record)           # "starting" until its systemd has booted, then "running"
    argv = runtime.session_argv(record, user, argv, cwd)

Why systemd-nspawn rather than LXC: it boots a plain Debian root with its own init in namespaces of
its own from one program of Debian's systemd-container, with no configuration per machine and no
template scripts that download; LXC would add its library, tools and a configuration file per
container for the same containment. Here it runs without the guest's systemd (--register=no
--keep-unit): the guest's init is vinit.

A machine's root is an overlay: the template the guest build made (read-only, in the guest's
root) below, the machine's own writable layer on the data disk above; creating one copies nothing
and needs no network. Each machine has a folder <dir>/<id>/ with upper/, work/, root/ (the
overlay's mount point), console.log (the machine's console), nspawn.pid, address (below) and the
marker "created", written last: a folder without it is a creation that did not finish and is removed.

Each machine has a network of its own: a network namespace made for each run, whose eth0 (one
end of a veth pair, the other on the guest's bridge tamsbr0) holds the machine's addresses on the
machines' subnets 198.19.249.0/24 and fd07:b51a:cc66::/64, the subnets of the host's machine
bridge. The guest is 198.19.249.2 and fd07:b51a:cc66::2 on the bridge and the machines' IPv4
gateway (their IPv4 traffic out leaves masqueraded through the guest's link); 198.19.249.3 and
fd07:b51a:cc66:0:a617:db5e:ab7:e9f1 are the host's side of the machine bridge; a machine gets the
lowest free address from 198.19.249.4 at creation, kept in its folder ("address") for its life,
through renames, and beside it the IPv6 address with the same host number, written alike, in the
last group (198.19.249.17 and fd07:b51a:cc66::17). Its IPv6 reaches the bridge's subnet only: the
host, the guest and the other machines, with no route beyond, so a program that tries IPv6 first
falls back to IPv4 at once. The guest and the other machines reach it there. The machine sees the
host's files at /mnt/mac and the host user's home at its own path (binds of the guest's share).
Sessions enter the machine's namespaces with nsenter and become the user with setpriv (both
util-linux, in the guest and in the machine).

State: what the processes say. "running" once the machine's systemd answers "running" or
"degraded" (or "maintenance"); "starting" while nspawn runs and systemd is not that far;
"stopped" when no nspawn runs for it. A machine manager killed and started again finds the nspawn
processes it left by their pid files and command lines.
"""

import asyncio
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

TEMPLATES = "/opt/tams/templates"
# Each machine's nspawn runs in a control group of its own below this one: nspawn makes its
# "payload" and "supervisor" groups inside the group it starts in, and in the guest's root group
# those of one run would keep the next from starting.
CGROUPS = "/sys/fs/cgroup/tams-machines"
HOST_SHARE = "/mnt/mac"
HOST_PATHS = "/run/tams/host-paths"  # the host folders the share holds, one a line
STOP_TIMEOUT = 30
BOOT_POLL = 0.5
MAX_PASSWD = 1 << 20
CONSOLE_MAX = 4 << 20
# A name nspawn takes as a host name: letters, digits and inner dashes and dots.
HOSTNAME_RE = re.compile(r"[^A-Za-z0-9.-]")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The machines' network: the guest's bridge, its addresses on it (the machines' gateway) and the
# addresses a machine may get (.3 is the host's side of the machine bridge).
BRIDGE = "tamsbr0"
SUBNET = "198.19.249.0/24"
NET_PREFIX = "198.19.249."
GATEWAY = "198.19.249.2"
NET6_PREFIX = "fd07:b51a:cc66::"
GATEWAY6 = NET6_PREFIX + "2"
FIRST_HOST, LAST_HOST = 4, 254
NETNS_DIR = "/run/netns"


class MachineError(Exception):
    pass


def run(argv, timeout=60):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)


def host_name(name):
    h = HOSTNAME_RE.sub("-", name).strip("-.") or "machine"
    return h[:63]


def read_passwd(path, name):
    """The fields of NAME's line in a passwd file (bounded), or None."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_PASSWD)
    except OSError:
        return None
    for line in data.decode("utf-8", "replace").splitlines():
        f = line.split(":")
        if len(f) == 7 and f[0] == name:
            try:
                return {"name": f[0], "uid": int(f[2]), "gid": int(f[3]), "home": f[5],
                        "shell": f[6] or "/bin/sh"}
            except ValueError:
                return None
    return None


def has_entry(path, field, value):
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_PASSWD).decode("utf-8", "replace")
    except OSError:
        return False
    return any(len(ln.split(":")) > field and ln.split(":")[field] == value
               for ln in data.splitlines())


def append_line(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def git_config_text(entries):
    """A git configuration file of "section.key" (or "section.sub.key") entries."""
    sections = {}
    for k, v in sorted(entries.items()):
        if not isinstance(k, str) or not isinstance(v, str) or "\n" in k + v:
            continue
        parts = k.split(".")
        if len(parts) < 2 or not all(parts):
            continue
        if len(parts) == 2:
            head = "[%s]" % parts[0]
        else:
            head = '[%s "%s"]' % (parts[0], ".".join(parts[1:-1]).replace('"', ""))
        value = v.replace("\\", "\\\\").replace('"', '\\"')
        sections.setdefault(head, []).append('\t%s = "%s"' % (parts[-1], value))
    return "".join(h + "\n" + "\n".join(lines) + "\n" for h, lines in sections.items())


class Nspawn:
    def __init__(self, directory, templates=TEMPLATES, share=HOST_SHARE, cgroups=CGROUPS,
                 host_paths=HOST_PATHS):
        self.dir = directory
        self.host_paths = host_paths
        self.cgroups = cgroups
        self.templates = templates
        self.share = share
        self.watchers = {}  # id -> asyncio task following a running machine
        self.live = {}      # id -> "starting", "running" or "stopping" while nspawn runs
        self.starting = set()  # ids whose start is under way
        self.address_lock = threading.Lock()  # creations run on threads of their own

    # --- templates

    def available(self):
        try:
            names = sorted(os.listdir(self.templates))
        except OSError:
            return []
        out = []
        for n in names:
            distro, _, version = n.partition("-")
            if version and os.path.isdir(os.path.join(self.templates, n, "etc")):
                out.append((distro, version))
        return out

    def template(self, distro, version):
        for d, v in self.available():
            if d == distro and v == version:
                return os.path.join(self.templates, "%s-%s" % (d, v))
        return None

    # --- folders

    def folder(self, m):
        return os.path.join(self.dir, m["id"])

    def root(self, m):
        return os.path.join(self.folder(m), "root")

    def is_created(self, m):
        return os.path.exists(os.path.join(self.folder(m), "created"))

    def mounted(self, m):
        root = self.root(m)
        try:
            with open("/proc/self/mountinfo") as f:
                return any(line.split()[4] == root for line in f if len(line.split()) > 4)
        except OSError:
            return False

    def mount(self, m):
        if self.mounted(m):
            return
        lower = self.template(m["image"]["distro"], m["image"]["version"])
        if lower is None:
            raise MachineError("the template of %s:%s is gone" % (
                m["image"]["distro"], m["image"]["version"]))
        f = self.folder(m)
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(f, d), exist_ok=True)
        layers = "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (lower, f, f)
        # Exportable over NFS (the host's view of the machine's files) where the kernel and the
        # layers allow it; a plain overlay otherwise.
        r = run(["mount", "-t", "overlay", "overlay", "-o", layers + ",index=on,nfs_export=on",
                 self.root(m)])
        if r.returncode != 0:
            r = run(["mount", "-t", "overlay", "overlay", "-o", layers, self.root(m)])
        if r.returncode != 0:
            raise MachineError("mount the machine's root: %s" % r.stdout.decode(
                "utf-8", "replace").strip()[:300])

    def unmount(self, m):
        if self.mounted(m):
            run(["umount", "-l", self.root(m)])

    # --- creation and deletion

    def create(self, m, user, git):
        """Makes the machine's root: idempotent (a folder left by an interrupted creation is
        made again from the start)."""
        f = self.folder(m)
        if os.path.exists(f) and not self.is_created(m):
            self.remove_folder(m)
        os.makedirs(f, exist_ok=True)
        self.mount(m)
        root = self.root(m)
        self.set_hostname(m, m["name"])
        self.address(m)
        self.set_host_home(m, user)
        if user and user.get("Username"):
            self.add_user(root, user)
        if git:
            with open(os.path.join(root, "etc", "gitconfig"), "w") as out:
                out.write(git_config_text(git))
        with open(os.path.join(f, "created"), "w"):
            pass

    def set_host_home(self, m, user):
        """Where the host command (tams-host) finds the host's SSH folder: the host user's
        home, below the host's files."""
        home = (user or {}).get("HomeDir") or ""
        if home.startswith("/") and "\n" not in home:
            with open(os.path.join(self.root(m), "etc", "tams-host-home"), "w") as out:
                out.write(host_home_text(user))

    def set_hostname(self, m, name):
        root = self.root(m)
        h = host_name(name)
        with open(os.path.join(root, "etc", "hostname"), "w") as out:
            out.write(h + "\n")
        with open(os.path.join(root, "etc", "hosts"), "w") as out:
            out.write("127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost "
                      "ip6-loopback\n" % h)

    def rename(self, m, new_name):
        """The machine's host name follows its new name: in its root, and at once where it runs."""
        if not self.is_created(m):
            return
        self.mount(m)
        self.set_hostname(m, new_name)
        leader = self.leader(m)
        if leader is not None:
            run(["nsenter", "-t", str(leader), "-u", "--", "hostname", host_name(new_name)])

    @staticmethod
    def add_user(root, user):
        """The host's user in the machine: same name, uid, gid and home (seen through the
        share). A name the machine has already (root) is left as it is."""
        name = user["Username"]
        if not re.match(r"^[a-z_][a-z0-9_.-]{0,31}$", name):
            return
        try:
            uid, gid = int(user["Uid"]), int(user["Gid"])
        except (KeyError, TypeError, ValueError):
            return
        home = user.get("HomeDir") or "/home/" + name
        if ":" in home or "\n" in home or not home.startswith("/"):
            home = "/home/" + name
        etc = os.path.join(root, "etc")
        if read_passwd(os.path.join(etc, "passwd"), name) is not None:
            return
        if not has_entry(os.path.join(etc, "group"), 2, str(gid)):
            append_line(os.path.join(etc, "group"), "%s:x:%d:" % (name, gid))
        gecos = "".join(c for c in (user.get("Name") or "") if c not in ":\n,")
        append_line(os.path.join(etc, "passwd"),
                    "%s:x:%d:%d:%s:%s:/bin/bash" % (name, uid, gid, gecos, home))
        append_line(os.path.join(etc, "shadow"), "%s:!:19000:0:99999:7:::" % name)
        # The user may run commands as root in the machine, as on a machine of one's own: a
        # member of group "sudo" where sudo is installed later.
        for grp in ("sudo", "adm"):
            path = os.path.join(etc, "group")
            try:
                with open(path) as fh:
                    lines = fh.read().splitlines()
            except OSError:
                continue
            for i, ln in enumerate(lines):
                f = ln.split(":")
                if len(f) == 4 and f[0] == grp and name not in f[3].split(","):
                    f[3] = ",".join([x for x in f[3].split(",") if x] + [name])
                    lines[i] = ":".join(f)
            with open(path, "w") as fh:
                fh.write("\n".join(lines) + "\n")

    # --- network

    def read_address(self, folder):
        try:
            with open(os.path.join(folder, "address")) as f:
                text = f.read(64).strip()
        except OSError:
            return None
        if not text.startswith(NET_PREFIX):
            return None
        try:
            host = int(text[len(NET_PREFIX):])
        except ValueError:
            return None
        return text if FIRST_HOST <= host <= LAST_HOST and text == NET_PREFIX + str(host) else None

    def address(self, m):
        """The machine's address: the one its folder keeps, else the lowest one no other
        machine's folder holds (written to the folder before the creation's marker)."""
        with self.address_lock:
            return self.address_locked(m)

    def address_locked(self, m):
        own = self.read_address(self.folder(m))
        if own is not None:
            return own
        try:
            others = [d for d in os.listdir(self.dir) if d != m["id"]]
        except OSError:
            others = []
        used = {self.read_address(os.path.join(self.dir, d)) for d in others}
        for host in range(FIRST_HOST, LAST_HOST + 1):
            addr = NET_PREFIX + str(host)
            if addr not in used:
                tmp = os.path.join(self.folder(m), "address.tmp")
                with open(tmp, "w") as f:
                    f.write(addr + "\n")
                os.replace(tmp, os.path.join(self.folder(m), "address"))
                return addr
        raise MachineError("no free address on %s for another machine" % SUBNET)

    @staticmethod
    def address6(addr):
        """The IPv6 address beside a machine's IPv4 one: the host number's digits as the last
        group (a decimal number of at most three digits is a valid group, and no two differ)."""
        return NET6_PREFIX + addr[len(NET_PREFIX):]

    def netns(self, m):
        return "tams-" + m["id"]

    @staticmethod
    def host_link(addr):
        # One name per address, within the 15 bytes of an interface name.
        return "tmach" + addr[len(NET_PREFIX):]

    @staticmethod
    def net_step(argv, what):
        r = run(argv, timeout=30)
        if r.returncode != 0:
            raise MachineError("%s: %s" % (what, r.stdout.decode("utf-8", "replace").strip()[:300]))

    def ensure_bridge(self):
        """The guest's bridge for the machines, with the gateway's addresses, forwarding and the
        masquerade of the machines' traffic out; each piece only where it is missing."""
        if not os.path.exists("/sys/class/net/" + BRIDGE):
            self.net_step(["ip", "link", "add", BRIDGE, "type", "bridge"], "the machines' bridge")
        have = run(["ip", "-4", "-o", "addr", "show", "dev", BRIDGE]).stdout.decode()
        if " %s/24 " % GATEWAY not in have:
            self.net_step(["ip", "addr", "add", GATEWAY + "/24", "dev", BRIDGE],
                          "the machines' gateway address")
        have = run(["ip", "-6", "-o", "addr", "show", "dev", BRIDGE]).stdout.decode()
        if " %s/64 " % GATEWAY6 not in have:
            self.net_step(["ip", "-6", "addr", "add", GATEWAY6 + "/64", "dev", BRIDGE, "nodad"],
                          "the guest's IPv6 address on the machines' bridge")
        self.net_step(["ip", "link", "set", BRIDGE, "up"], "the machines' bridge")
        with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
            f.write("1\n")
        # The engine sets the forward chain's policy to DROP (in ip6tables too where its
        # configuration turns ip6tables on): the machines' traffic is let through before its
        # rules (and between machines and to the host, where the bridge's frames pass the
        # filter).
        forward = [
            ("filter", ["FORWARD", "-i", BRIDGE, "-j", "ACCEPT"]),
            ("filter", ["FORWARD", "-o", BRIDGE, "-m", "conntrack", "--ctstate",
                        "RELATED,ESTABLISHED", "-j", "ACCEPT"])]
        for tool, rules in (
                ("iptables", [("nat", ["POSTROUTING", "-s", SUBNET, "!", "-o", BRIDGE, "-j",
                                       "MASQUERADE"])] + forward),
                ("ip6tables", forward)):
            for table, rule in rules:
                if run([tool, "-w", "-t", table, "-C"] + rule).returncode != 0:
                    op = "-A" if table == "nat" else "-I"
                    self.net_step([tool, "-w", "-t", table, op] + rule,
                                  "the machines' %s %s rule" % (tool, table))

    def net_setup(self, m):
        """A new network namespace for a run of the machine: its end of a veth pair as eth0
        with the machine's addresses and the IPv4 route through the guest, the other end on the
        bridge. What an earlier run left is removed first."""
        addr = self.address(m)
        self.ensure_bridge()
        self.net_teardown(m)
        ns, link = self.netns(m), self.host_link(addr)
        self.net_step(["ip", "netns", "add", ns], "the machine's network namespace")
        self.net_step(["ip", "link", "add", link, "type", "veth", "peer", "name", "eth0",
                       "netns", ns], "the machine's link")
        self.net_step(["ip", "link", "set", link, "master", BRIDGE, "up"], "the machine's link")
        self.net_step(["ip", "-n", ns, "link", "set", "lo", "up"], "the machine's loopback")
        self.net_step(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", "eth0"],
                      "the machine's address")
        # No duplicate detection: the address is this machine's alone on the bridge, and usable
        # at once.
        self.net_step(["ip", "-n", ns, "-6", "addr", "add", self.address6(addr) + "/64", "dev",
                       "eth0", "nodad"], "the machine's IPv6 address")
        self.net_step(["ip", "-n", ns, "link", "set", "eth0", "up"], "the machine's link")
        self.net_step(["ip", "-n", ns, "route", "add", "default", "via", GATEWAY],
                      "the machine's route")
        return os.path.join(NETNS_DIR, self.netns(m))

    def net_teardown(self, m):
        """Removes the machine's namespace (its veth pair goes with it) and a host end left."""
        if os.path.exists(os.path.join(NETNS_DIR, self.netns(m))):
            run(["ip", "netns", "del", self.netns(m)])
        addr = self.read_address(self.folder(m))
        if addr is not None and os.path.exists("/sys/class/net/" + self.host_link(addr)):
            run(["ip", "link", "del", self.host_link(addr)])

    def kill_now(self, m):
        """Ends a machine that must go at once (its record is gone or going): SIGKILL to its
        nspawn, whose machine dies with it."""
        pid = self.pid(m)
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        for _ in range(100):
            if self.pid(m) is None:
                break
            time.sleep(0.1)

    def remove_folder(self, m):
        # A machine still running on the root would go on over files that are gone.
        self.kill_now(m)
        self.unmount(m)
        self.net_teardown(m)
        shutil.rmtree(self.folder(m), ignore_errors=True)
        self.clean_cgroup(m, remove=True)

    def cgroup(self, m):
        return os.path.join(self.cgroups, m["id"])

    def clean_cgroup(self, m, remove=False):
        """Removes the groups a previous run left below the machine's (empty once its processes
        are gone)."""
        top = self.cgroup(m)
        for parent, dirs, _ in os.walk(top, topdown=False):
            for d in dirs:
                try:
                    os.rmdir(os.path.join(parent, d))
                except OSError:
                    pass
        if remove:
            try:
                os.rmdir(top)
            except OSError:
                pass

    async def delete(self, m):
        await self.stop(m)
        self.remove_folder(m)

    def unfinished(self):
        """Folders of creations that did not finish or of machines no record names."""
        try:
            return [d for d in os.listdir(self.dir)
                    if not os.path.exists(os.path.join(self.dir, d, "created"))]
        except OSError:
            return []

    # --- processes

    def pid(self, m):
        """The pid of the machine's nspawn, or None."""
        try:
            with open(os.path.join(self.folder(m), "nspawn.pid")) as f:
                pid = int(f.read().strip())
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmd = f.read().split(b"\0")
        except (OSError, ValueError):
            return None
        if not cmd or not cmd[0].endswith(b"systemd-nspawn"):
            return None
        if ("--directory=" + self.root(m)).encode() not in cmd:
            return None
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return None
        except (OSError, IndexError):
            return None
        return pid

    def leader(self, m):
        """The machine's PID 1 as the guest sees it: nspawn's child."""
        pid = self.pid(m)
        if pid is None:
            return None
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def system_state(self, m):
        leader = self.leader(m)
        if leader is None:
            return None
        r = run(["nsenter", "-t", str(leader), "-m", "-u", "-i", "-n", "-p", "--",
                 "systemctl", "is-system-running"], timeout=20)
        return r.stdout.decode("utf-8", "replace").strip()

    def state(self, m):
        if self.pid(m) is None:
            return "stopped"
        return self.live.get(m["id"]) or "starting"

    def binds(self, user):
        out = []
        if os.path.isdir(self.share):
            out.append("--bind=%s" % self.share)
            home = os.path.normpath((user or {}).get("HomeDir") or "")
            try:
                with open(self.host_paths) as f:
                    shared = [os.path.normpath(p) for p in f.read(MAX_PASSWD).split("\n") if p]
            except OSError:
                shared = []
            # Only a home of the host's user (none where no host answered: no bind of the
            # share's top onto nothing) that the share holds (a folder of its list or below one,
            # as /home/u below /home), at a path nspawn reads as one.
            held = any(home == p or home.startswith(p.rstrip("/") + "/") for p in shared)
            if (home.startswith("/") and home != "/" and held and ":" not in home
                    and "\\" not in home and os.path.isdir(self.share + home)):
                out.append("--bind=%s%s:%s" % (self.share, home, home))
        return out

    async def start(self, m, user, on_change):
        while m["id"] in self.starting:  # another start of it is under way: its run is this one
            await asyncio.sleep(0.1)
        if self.pid(m) is not None:
            return
        self.starting.add(m["id"])
        try:
            await self.start_run(m, user, on_change)
        finally:
            self.starting.discard(m["id"])

    async def start_run(self, m, user, on_change):
        self.mount(m)
        self.set_host_home(m, user)
        netns = await asyncio.get_running_loop().run_in_executor(None, self.net_setup, m)
        f = self.folder(m)
        log = os.path.join(f, "console.log")
        try:
            if os.path.getsize(log) > CONSOLE_MAX:
                os.replace(log, log + ".old")
        except OSError:
            pass
        argv = ["systemd-nspawn", "--quiet", "--boot", "--directory=" + self.root(m),
                "--machine=" + host_name(m["name"]), "--hostname=" + host_name(m["name"]),
                "--register=no", "--keep-unit", "--link-journal=no", "--console=read-only",
                "--uuid=" + self.uuid(m), "--network-namespace-path=" + netns] + self.binds(user)
        procs = None
        try:
            self.clean_cgroup(m)
            os.makedirs(self.cgroup(m), exist_ok=True)
            procs = os.path.join(self.cgroup(m), "cgroup.procs")
        except OSError:
            pass  # no control groups to write: nspawn makes its own where it starts

        def enter_cgroup():
            if procs:
                with open(procs, "w") as f:
                    f.write("0")

        out = open(log, "ab")
        try:
            proc = await asyncio.create_subprocess_exec(
                *argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                start_new_session=True, env={"PATH": PATH}, preexec_fn=enter_cgroup)
        finally:
            out.close()
        with open(os.path.join(f, "nspawn.pid.tmp"), "w") as p:
            p.write("%d\n" % proc.pid)
        os.replace(os.path.join(f, "nspawn.pid.tmp"), os.path.join(f, "nspawn.pid"))
        self.live[m["id"]] = "starting"
        self.follow(m, on_change, proc)

    @staticmethod
    def uuid(m):
        # A machine id of its own, stable over restarts: from the record's id.
        h = hashlib.sha256(m["id"].encode()).hexdigest()
        return "%s-%s-4%s-8%s-%s" % (h[:8], h[8:12], h[13:16], h[17:20], h[20:32])

    def follow(self, m, on_change, proc=None):
        """Follows a running machine until its nspawn ends: its state in the record."""
        old = self.watchers.get(m["id"])
        if old is not None and not old.done():
            if proc is None:
                return  # followed already
            old.cancel()  # the run before this one: its end is this run's no more

        async def watch():
            me = asyncio.current_task()
            while self.pid(m) is not None:
                if self.live.get(m["id"], "starting") == "starting":
                    st = await asyncio.get_running_loop().run_in_executor(
                        None, self.system_state, m)
                    if st in ("running", "degraded", "maintenance"):
                        self.live[m["id"]] = "running"
                        on_change(m)
                if proc is not None and proc.returncode is not None:
                    break
                await asyncio.sleep(BOOT_POLL)
            if proc is not None:
                await proc.wait()
            if self.watchers.get(m["id"]) is me:
                self.live.pop(m["id"], None)
                # Its network goes with the run, but not under a start already under way, which
                # makes its own (here, on the loop, or before this run's end was seen).
                if self.pid(m) is None and m["id"] not in self.starting:
                    self.net_teardown(m)
                on_change(m)

        self.watchers[m["id"]] = asyncio.ensure_future(watch())

    async def stop(self, m):
        pid = self.pid(m)
        if pid is None:
            return
        self.live[m["id"]] = "stopping"
        # nspawn asks the machine's systemd to power off (SIGRTMIN+3) on SIGTERM.
        os.kill(pid, signal.SIGTERM)
        for _ in range(int(STOP_TIMEOUT / 0.1)):
            if self.pid(m) is None:
                break
            await asyncio.sleep(0.1)
        else:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            for _ in range(50):
                if self.pid(m) is None:
                    break
                await asyncio.sleep(0.1)
        self.live.pop(m["id"], None)
        if self.pid(m) is None and m["id"] not in self.starting:
            self.net_teardown(m)  # a stopped machine's address answers no more

    async def wait_running(self, m, timeout=120):
        for _ in range(int(timeout / 0.2)):
            if self.state(m) == "running":
                return True
            if self.pid(m) is None:
                return False
            await asyncio.sleep(0.2)
        return False

    def console(self, m, limit):
        try:
            with open(os.path.join(self.folder(m), "console.log"), "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - limit))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    # --- sessions

    def account(self, m, name):
        return read_passwd(os.path.join(self.root(m), "etc", "passwd"), name)

    def session_argv(self, m, account, argv, cwd):
        """The command line that runs ARGV in the machine as ACCOUNT in CWD."""
        leader = self.leader(m)
        if leader is None:
            raise MachineError("machine %s is not running" % m["name"])
        # The folder is entered in the machine: nsenter would open a --wd folder in the guest's
        # own file system, before it enters the machine's.
        return (["nsenter", "-t", str(leader), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w",
                 "--", "setpriv", "--reuid=%d" % account["uid"], "--regid=%d" % account["gid"],
                 "--init-groups", "--", "/bin/sh", "-c", 'cd -- "$0" 2>/dev/null || cd /; '
                 'exec "$@"', cwd] + list(argv))


def host_home_text(user):
    """What tams-host reads of the host user: the home on the first line, the service's SSH
    folder (its keys; under the service's own home) on the second where host control named
    one."""
    home = (user or {}).get("HomeDir") or ""
    text = home + "\n"
    ssh_dir = (user or {}).get("SshDir")
    if isinstance(ssh_dir, str) and ssh_dir.startswith("/") and "\n" not in ssh_dir:
        text += os.path.normpath(ssh_dir) + "\n"
    return text


def load_json(path):
    try:
        with open(path) as f:
            v = json.load(f)
        return v if isinstance(v, dict) else {}
    except (OSError, ValueError):
        return {}
