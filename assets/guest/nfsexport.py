"""The NFS export of the guest's files, as the host mounts it on ~/Tamsider: a tree whose top
(vinit makes it, with README.txt and docker/volumes, the engine's named volumes) holds one folder
per Linux machine, named after it, on which the machine's root is bound and exported.

    exports = nfsexport.Exports()            # does nothing when vinit did not start the server
    exports.sync({"m1": ("/var/lib/tams/machines/ID/root", "UUID")})

The server (the kernel's, Debian's nfs-kernel-server) runs in the network namespace "tamsnfs",
where only the host reaches it (nfsrelay.py); its exports are to 127.0.0.1 only. sync() makes
the exports follow the machines: a machine created appears, a renamed one moves, a deleted one
goes (before its root is removed). Each export has a file-system id of its own (the machine's
uuid), so that the host's handles of one machine never name files of another.
"""

import os
import subprocess

TOP = "/run/tams/nfs"
NETNS = "/run/netns/tamsnfs"
CLIENT = "127.0.0.1"
# The machine's user is the host's user (same uid), so owners read the same on both sides; the
# host's root, who alone may mount here, is root in the machines' files too.
OPTIONS = "rw,async,no_subtree_check,no_root_squash,insecure"
FIXED = ("README.txt", "docker")


def run(argv, timeout=30):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)


def is_mount(path):
    try:
        with open("/proc/self/mountinfo") as f:
            return any(len(line.split()) > 4 and line.split()[4] == path for line in f)
    except OSError:
        return False


class Exports:
    def __init__(self, top=TOP, netns=NETNS, log=None):
        self.top = top
        self.netns = netns
        self.log = log or (lambda text: None)
        self.enabled = os.path.isdir(top) and os.path.exists(netns)
        self.current = {}  # folder name -> (root, fsid)
        if self.enabled:
            self.clear_stale()

    def exportfs(self, *args):
        r = run(["nsenter", "--net=" + self.netns, "exportfs"] + list(args))
        if r.returncode != 0:
            self.log("exportfs %s: %s" % (" ".join(args), r.stdout.decode(
                "utf-8", "replace").strip()[:300]))
        return r.returncode == 0

    def clear_stale(self):
        """What a machine manager that ended before left in the tree."""
        try:
            names = os.listdir(self.top)
        except OSError:
            return
        for n in names:
            if n not in FIXED:
                self.remove(n)

    def remove(self, name):
        path = os.path.join(self.top, name)
        self.exportfs("-u", "%s:%s" % (CLIENT, path))
        if is_mount(path):
            run(["umount", "-l", path])
        try:
            os.rmdir(path)
        except OSError:
            pass
        self.current.pop(name, None)

    def add(self, name, root, fsid):
        path = os.path.join(self.top, name)
        if not is_mount(root):
            return
        os.makedirs(path, mode=0o755, exist_ok=True)
        r = run(["mount", "--bind", root, path])
        if r.returncode != 0:
            self.log("bind %s: %s" % (name, r.stdout.decode("utf-8", "replace").strip()[:300]))
            return
        # Recorded even when the export fails, so that the bind goes with the machine.
        self.current[name] = (root, fsid)
        self.exportfs("-i", "-o", "%s,fsid=%s" % (OPTIONS, fsid), "%s:%s" % (CLIENT, path))

    def sync(self, wanted):
        """WANTED: folder name -> (the machine's mounted root, its fsid)."""
        if not self.enabled:
            return
        for name in list(self.current):
            if wanted.get(name) != self.current[name]:
                self.remove(name)
        for name, (root, fsid) in wanted.items():
            if name not in self.current and name not in FIXED and "/" not in name:
                self.add(name, root, fsid)
