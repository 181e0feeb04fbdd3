"""The machine manager of this guest: JSON-RPC 2.0 in HTTP POST bodies on TCP 8000, and machine
shells over SSH on TCP 2222 for the command-line tool and on TCP 2223 for the user's own ssh,
scp and sftp (the user's keys only).

Machines: the built-in Docker machine (id 01GQQVF6C60000000000DOCKER, name "docker"), which is the
guest itself with its engine, and the machines users create: systemd-nspawn containers over an
overlay of the guest's Debian template, with their own state, logs and name, whose shells run
inside them (a guest without the template runs them in the guest itself). Starting, stopping and restarting the Docker machine starts and stops the engine; it
cannot be deleted or renamed. The records of created machines and the defaults are kept in
machines.json in the state directory, so they outlive a restart of this program.

The default machine is the one set with SetDefaultContainer, else the machine used last (created,
started or restarted); with no created machine at all GetDefaultContainer fails with -32098 "no
machines found", which the command-line tool turns into its hint on how to make one.

The SSH side is machinessh.py's server (it is reachable only through the service's link: vinit
lets nothing else reach port 2222).

    python3 machinemgr.py [--address 198.19.248.2] [--rpc-port 8000] [--ssh-port 2222]
                          [--state /var/lib/tams] [--rpc-socket PATH] [--simulated-engine]

--rpc-socket serves the JSON-RPC side on a unix socket instead of TCP (the test guest of the
service's doubles, whose guest port 8000 is such a socket); --simulated-engine stands in for the
engine with a state kept in memory, for hosts without one.
"""

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tamshttp  # noqa: E402
import machines  # noqa: E402
import machinessh  # noqa: E402
import nfsexport  # noqa: E402

DOCKER_ID = "01GQQVF6C60000000000DOCKER"
STATES = ("creating", "starting", "running", "stopping", "stopped", "deleting")
ERR_METHOD = -32098
ERR_PARSE = -32700
ERR_REQUEST = -32600
ERR_NO_METHOD = -32601
ERR_PARAMS = -32602
LOG_TAIL = 64 * 1024
NO_MACHINES = "no machines found"
NO_MIGRATION = "Docker data migration is not available in this guest"
HC_SOCKET = "/run/tams/hc.sock"          # the host-control client (tamsagent)
# The user's public keys, as the host-control client's boot step received them.
AUTHORIZED_KEYS = "/run/tams/host/authorized_keys"
HOST_USER = "/run/tams/host/user.json"
HOST_GIT = "/run/tams/host/gitconfig.json"
HOST_HOME = "/run/tams/host-home"
HOST_SHARE = "/mnt/mac"
# Made by the guest's shutdown before it stops the machines: a machine that ends while it exists
# was running when the guest stopped, and starts again at the next boot.
GUEST_STOPPING = "/run/tams/stopping"
# Made once per boot (/run is a tmpfs) by the pass that starts those machines again, so that a
# restart of this program alone starts nothing.
RESUMED_MARK = "/run/tams/machines-resumed"
# The host key of the public SSH port: the service makes it in its SSH folder (the user record's
# SshDir, under the service's own home), whose known-hosts file beside it lets the "tams" alias
# know this server. A service that names no folder keeps it under the account's home.
SHARED_HOST_KEY_NAME = "machines_host_ed25519_key"
SHARED_HOST_KEY = ".tamsider/ssh/" + SHARED_HOST_KEY_NAME
SHARED_HOST_KEY_WAIT = 120
# How long a session waits for its stopped machine to boot.
SESSION_BOOT_WAIT = 180
ENGINE_SOCKET = "/run/docker.sock"
MAX_ANSWER = 64 << 20


async def unix_http(path, method, target, body=b"", timeout=30):
    """One HTTP/1.0 exchange on a unix socket: (status, body). The answer is bounded."""
    reader, writer = await asyncio.wait_for(asyncio.open_unix_connection(path), timeout)
    try:
        writer.write(("%s %s HTTP/1.0\r\nHost: guest\r\nContent-Type: application/json\r\n"
                      "Content-Length: %d\r\n\r\n" % (method, target, len(body))).encode() + body)
        await writer.drain()
        raw = await asyncio.wait_for(reader.read(MAX_ANSWER + 1), timeout)
        while len(raw) <= MAX_ANSWER:
            more = await asyncio.wait_for(reader.read(MAX_ANSWER + 1 - len(raw)), timeout)
            if not more:
                break
            raw += more
    finally:
        writer.close()
    if len(raw) > MAX_ANSWER:
        raise OSError("%s: answer larger than %d bytes" % (target, MAX_ANSWER))
    head, _, rest = raw.partition(b"\r\n\r\n")
    try:
        status = int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        raise OSError("%s: not an HTTP answer" % target)
    return status, rest


class UiReporter:
    """Posts the machine list to the application (a UI event through host control) whenever it
    changed, and on request."""

    def __init__(self, manager, socket_path=HC_SOCKET, period=1.0, line_socket=None):
        self.manager = manager
        self.socket_path = socket_path
        self.period = period
        self.last = None
        self.wake = asyncio.Event()
        # A host rig's stand-in for host control: one JSON document per line on a unix socket.
        self.line_socket = line_socket
        self.line_reader = None
        self.line_writer = None
        self.line_inode = None  # (device, inode) of the socket the connection was made to

    def now(self):
        self.last = None
        self.wake.set()

    async def post(self, records):
        doc = {"vodu": None, "rada": {"currentMachines": records}, "docker": None, "k8s": None}
        if self.line_socket:
            await self.post_line(json.dumps(doc))
            return
        status, body = await unix_http(self.socket_path, "POST", "/ui-event",
                                       json.dumps(doc).encode())
        if status // 100 != 2:
            raise OSError("ui event: %d %s" % (status, body[:200].decode("utf-8", "replace")))

    def socket_inode(self):
        try:
            st = os.stat(self.line_socket)
        except OSError:
            return None
        return (st.st_dev, st.st_ino)

    def drop_line(self):
        if self.line_writer is not None:
            self.line_writer.close()
        self.line_reader = self.line_writer = None
        self.line_inode = None

    def check_line(self):
        """A connection whose peer has gone (it ended, or a new listener took the socket's path)
        is dropped, and with it what was posted over it: the next listener gets the list at once,
        even when it has not changed."""
        if self.line_writer is None:
            return
        if (self.line_reader.at_eof() or self.line_writer.is_closing()
                or self.socket_inode() != self.line_inode):
            self.drop_line()
            self.last = None

    async def post_line(self, text):
        try:
            if self.line_writer is None:
                inode = self.socket_inode()
                self.line_reader, self.line_writer = await asyncio.wait_for(
                    asyncio.open_unix_connection(self.line_socket), 5)
                self.line_inode = inode
            self.line_writer.write(text.encode() + b"\n")
            await asyncio.wait_for(self.line_writer.drain(), 5)
        except (OSError, asyncio.TimeoutError):
            self.drop_line()
            raise

    async def run(self):
        while True:
            if self.line_socket:
                self.check_line()
            records = self.manager.all_records()
            if records != self.last:
                try:
                    await self.post(records)
                    self.last = records
                except (OSError, asyncio.TimeoutError):
                    pass  # host control not there (yet): tried again in a moment
            try:
                await asyncio.wait_for(self.wake.wait(), self.period)
            except asyncio.TimeoutError:
                pass
            self.wake.clear()


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def method_error(text):
    return RpcError(ERR_METHOD, text)


def tail(path, limit=LOG_TAIL):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - limit))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


class Engine:
    """The Docker engine as the Docker machine: its state comes from its process."""

    def __init__(self, pidfile="/run/docker.pid", stopped_flag="/run/tams/engine-stopped"):
        self.pidfile = pidfile
        self.stopped_flag = stopped_flag

    def pid(self):
        try:
            with open(self.pidfile) as f:
                p = int(f.read().strip())
            os.kill(p, 0)
            return p
        except (OSError, ValueError):
            return None

    def state(self):
        if self.pid() is not None:
            return "stopping" if os.path.exists(self.stopped_flag) else "running"
        return "stopped" if os.path.exists(self.stopped_flag) else "starting"

    async def stop(self):
        # The flag tells vinit's supervisor to leave the engine stopped.
        open(self.stopped_flag, "w").close()
        p = self.pid()
        if p is None:
            return
        os.kill(p, signal.SIGTERM)
        for _ in range(300):
            if self.pid() is None:
                return
            await asyncio.sleep(0.1)
        raise method_error("the engine did not stop within 30 s")

    async def start(self):
        try:
            os.unlink(self.stopped_flag)
        except FileNotFoundError:
            pass
        for _ in range(600):
            if self.pid() is not None:
                return
            await asyncio.sleep(0.1)
        raise method_error("the engine did not start within 60 s")


class SimulatedEngine:
    """An engine whose state is kept in memory: for hosts that run this program without one."""

    def __init__(self):
        self.running = True

    def state(self):
        return "running" if self.running else "stopped"

    async def stop(self):
        self.running = False

    async def start(self):
        self.running = True


NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$")
ARCHES = ("amd64", "i386")
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
MAX_MACHINES = 64
MACHINE_LOG_LINES = 200


def new_machine_id():
    """A 26-character sortable id: 48 bits of milliseconds, 80 random bits, in Crockford base 32."""
    n = (int(time.time() * 1000) << 80) | random.getrandbits(80)
    return "".join(CROCKFORD[(n >> (5 * i)) & 31] for i in reversed(range(26)))


class Manager:
    def __init__(self, engine, state_dir=None, runtime=None):
        self.engine = engine
        self.runtime = runtime      # machines.Nspawn: machines for real; None: records only
        self.state_file = os.path.join(state_dir, "machines.json") if state_dir else None
        self.machines = []          # created machines, in creation order
        self.logs = {}              # id -> list of log lines
        self.default_id = None      # set by SetDefaultContainer
        self.last_used = None       # id of the machine used last
        self.default_username = ""
        self.ui = None              # a UiReporter where host control is reachable
        self.exports = None         # nfsexport.Exports: the machines in the host's view
        self.resume = set()         # ids of the machines to start again at the next boot
        self.load()
        if self.runtime is not None:
            self.recover()

    def serve_exports(self, exports):
        self.exports = exports
        self.sync_exports()

    def sync_exports(self):
        """The NFS export follows the machines: each created one under its name (its root is
        mounted for it, also while it is stopped); one being created or deleted is not there."""
        if self.exports is None or self.runtime is None:
            return
        wanted = {}
        for m in self.machines:
            if m.get("state") in ("creating", "deleting") or not self.runtime.is_created(m):
                continue
            try:
                self.runtime.mount(m)
            except (OSError, machines.MachineError):
                continue
            wanted[m["name"]] = (self.runtime.root(m), self.runtime.uuid(m))
        self.exports.sync(wanted)

    # --- state file

    def load(self):
        if not self.state_file:
            return
        try:
            with open(self.state_file) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return
        if not isinstance(data, dict):
            return
        for m in data.get("machines", [])[:MAX_MACHINES]:
            if (isinstance(m, dict) and isinstance(m.get("id"), str)
                    and isinstance(m.get("name"), str) and NAME_RE.match(m["name"])):
                image = m.get("image") if isinstance(m.get("image"), dict) else {}
                rec = self.record(m["id"], m["name"], image, m.get("state") == "running")
                if m.get("state") in ("creating", "deleting"):
                    rec["state"] = m["state"]  # cut short: recover() finishes it
                elif m.get("state") == "running":
                    # Still running when the guest ended without its shutdown.
                    self.resume.add(m["id"])
                self.machines.append(rec)
        for key in ("default_id", "last_used"):
            if isinstance(data.get(key), str):
                setattr(self, key, data[key])
        if isinstance(data.get("default_username"), str):
            self.default_username = data["default_username"]
        ids = {m["id"] for m in self.machines}
        resume = data.get("resume")
        if isinstance(resume, list):
            self.resume.update(i for i in resume if isinstance(i, str) and i in ids)

    def save(self):
        if not self.state_file:
            return
        data = {"machines": self.machines, "default_id": self.default_id,
                "last_used": self.last_used,
                "default_username": self.default_username,
                "resume": sorted(self.resume & {m["id"] for m in self.machines})}
        tmp = self.state_file + ".tmp"
        try:
            os.makedirs(os.path.dirname(self.state_file), exist_ok=True)
            with open(tmp, "w") as f:
                json.dump(data, f)
            os.replace(tmp, self.state_file)
        except OSError:
            pass  # the records of this run only
        self.sync_exports()

    # --- records

    @staticmethod
    def record(machine_id, name, image, running):
        def text(key, default=""):
            v = image.get(key, default)
            return v if isinstance(v, str) else default
        return {
            "id": machine_id,
            "name": name,
            "image": {"distro": text("distro"), "version": text("version"),
                      "arch": text("arch", "amd64") or "amd64", "variant": text("variant")},
            "config": {"isolated": False},
            "builtin": False,
            "state": "running" if running else "stopped",
        }

    def recover(self):
        """After a restart of this program or of the guest: finishes what was interrupted. A
        creation that did not finish is undone (its record goes, so the same create can be asked
        again), a deletion is finished, folders no record names are removed; a machine whose
        nspawn still runs is followed again."""
        keep = []
        for m in self.machines:
            state = m.get("state")
            if state in ("creating", "deleting") or not self.runtime.is_created(m):
                self.runtime.remove_folder(m)
                continue
            keep.append(m)
            if self.runtime.pid(m) is not None:
                self.runtime.live[m["id"]] = "starting"
                self.runtime.follow(m, self.changed)
            else:
                self.runtime.net_teardown(m)  # what a run that ended unseen left
        dropped = len(self.machines) - len(keep)
        self.machines = keep
        ids = {m["id"] for m in keep}
        try:
            names = os.listdir(self.runtime.dir)
        except OSError:
            names = []
        for d in names:
            if d not in ids:
                self.runtime.remove_folder({"id": d})
        if dropped:
            self.save()
        for m in self.machines:
            self.refresh(m)

    def refresh(self, m):
        if self.runtime is not None and m.get("state") not in ("creating", "deleting"):
            m["state"] = self.runtime.state(m)

    def changed(self, m, stopping=GUEST_STOPPING):
        self.refresh(m)
        if m.get("state") == "stopped" and os.path.exists(stopping):
            self.resume.add(m["id"])  # stopped by the guest's shutdown, not by the user
        self.save()
        if self.ui is not None:
            self.ui.now()

    def host_user(self):
        return machines.load_json(HOST_USER)

    def docker_record(self):
        return {
            "id": DOCKER_ID,
            "name": "docker",
            "image": {"distro": "docker", "version": "", "arch": "amd64", "variant": ""},
            "config": {"isolated": False},
            "builtin": True,
            "state": self.engine.state(),
        }

    def all_records(self):
        for m in self.machines:
            self.refresh(m)
        return [self.docker_record()] + [dict(m) for m in self.machines]

    def find(self, machine_id):
        if machine_id == DOCKER_ID:
            return self.docker_record()
        for m in self.machines:
            if m["id"] == machine_id:
                self.refresh(m)
                return m
        raise method_error("machine not found: %s" % machine_id[:64])

    def find_name(self, name):
        for m in self.all_records():
            if m["name"] == name:
                return self.find(m["id"])
        raise method_error("machine not found: %s" % name[:64])

    def log(self, m, line):
        lines = self.logs.setdefault(m["id"], [])
        lines.append("%s %s" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), line))
        del lines[:-MACHINE_LOG_LINES]

    def use(self, m):
        if not m.get("builtin"):
            self.last_used = m["id"]

    def check_new_name(self, name):
        if not NAME_RE.match(name):
            raise method_error("invalid machine name: %r" % name[:64])
        if any(m["name"] == name for m in self.all_records()):
            raise method_error("machine already exists: %s" % name)

    @staticmethod
    def record_param(params):
        if not isinstance(params, dict) or not isinstance(params.get("id"), str):
            raise RpcError(ERR_PARAMS, "invalid params: a machine record with an id")
        return params

    @staticmethod
    def field(params, key, kind):
        if not isinstance(params, dict) or not isinstance(params.get(key), kind):
            raise RpcError(ERR_PARAMS, "invalid params: %s" % key)
        return params[key]

    async def call(self, method, params):
        m = getattr(self, "rpc_" + method, None) if method.isidentifier() else None
        if m is None:
            raise RpcError(ERR_NO_METHOD, "method not found: %s" % method)
        return await m(params)

    # --- methods

    async def rpc_Ping(self, params):
        return None

    async def rpc_Create(self, params):
        name = self.field(params, "name", str)
        image = self.field(params, "image", dict)
        password = params.get("user_password")
        if password is not None and not isinstance(password, str):
            raise RpcError(ERR_PARAMS, "invalid params: user_password")
        distro, arch = image.get("distro"), image.get("arch") or "amd64"
        if not isinstance(distro, str) or not NAME_RE.match(distro):
            raise method_error("invalid image: %r" % str(distro)[:64])
        if arch not in ARCHES:
            raise method_error("unsupported architecture: %r" % str(arch)[:64])
        self.check_new_name(name)
        if len(self.machines) >= MAX_MACHINES:
            raise method_error("too many machines")
        if self.runtime is not None:
            return await self.create_real(name, image, arch, password)
        m = self.record(new_machine_id(), name, image, True)
        self.machines.append(m)
        self.log(m, "created from %s:%s (%s)%s" % (
            distro, m["image"]["version"], arch, ", password set" if password else ""))
        self.log(m, "started")
        self.use(m)
        self.save()
        return dict(m)

    async def create_real(self, name, image, arch, password):
        distro = image.get("distro")
        version = image.get("version") or ""
        have = self.runtime.available()
        if not version:
            version = next((v for d, v in have if d == distro), "")
        if arch != "amd64" or self.runtime.template(distro, version) is None:
            raise method_error("distribution not available here: %s:%s (%s); this guest has %s" % (
                str(distro)[:32], str(version)[:32], arch,
                ", ".join("%s:%s (amd64)" % dv for dv in have) or "none"))
        image = dict(image, distro=distro, version=version, arch=arch)
        m = self.record(new_machine_id(), name, image, False)
        m["state"] = "creating"
        self.machines.append(m)
        self.save()  # a creation cut short is undone at the next start
        loop = asyncio.get_running_loop()
        git = machines.load_json(HOST_GIT)
        try:
            await loop.run_in_executor(None, self.runtime.create, m, self.host_user(), git)
        except (OSError, machines.MachineError) as e:
            self.runtime.remove_folder(m)
            self.machines = [x for x in self.machines if x["id"] != m["id"]]
            self.save()
            raise method_error("create %s: %s" % (name, e))
        m["state"] = "stopped"
        self.log(m, "created from %s:%s (%s)%s" % (
            distro, version, arch, ", password set" if password else ""))
        self.use(m)
        self.save()
        await self.start_machine(m)
        return dict(m)

    async def resume_machines(self, mark=RESUMED_MARK):
        """At the guest's boot: starts again, one after another, the machines that were running
        when the guest last stopped. Once per boot: after a restart of this program alone
        nothing is started and what a shutdown would have marked is forgotten."""
        if self.runtime is None:
            return
        try:
            os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        except FileExistsError:
            self.resume.clear()
            self.save()
            return
        except OSError:
            pass  # no mark: this pass may run again after a restart of this program
        # In the machines' own order (the list's), so that a boot starts them the same way
        # each time.
        order = [x["id"] for x in self.machines if x["id"] in self.resume]
        for machine_id in order + sorted(self.resume - set(order)):
            m = next((x for x in self.machines if x["id"] == machine_id), None)
            if m is not None:
                self.refresh(m)
            if m is not None and m.get("state") == "stopped":
                try:
                    await self.start_machine(m)
                except RpcError as e:
                    console("machine %s did not start again: %s" % (m["name"], e.message))
            self.resume.discard(machine_id)
            self.save()

    async def start_machine(self, m):
        try:
            await self.runtime.start(m, self.host_user(), self.changed)
        except (OSError, machines.MachineError) as e:
            raise method_error("start %s: %s" % (m["name"], e))
        self.log(m, "started")
        self.changed(m)

    async def session_target(self, user, machine):
        """What a session of USER in MACHINE runs in: None for the guest itself (the Docker
        machine, or a guest without machines of its own), else the machine's target."""
        if machine in ("", machinessh.DEFAULT_MACHINE):
            if not self.machines:  # no machine of the user's own yet: the guest itself
                return None
            try:
                m = await self.rpc_GetDefaultContainer(None)
                m = self.find(m["id"])
            except RpcError as e:
                raise LookupError(e.message)
        else:
            try:
                m = self.find_name(machine)
            except RpcError as e:
                raise LookupError(e.message)
        if m.get("builtin") or self.runtime is None:
            return None
        if m.get("state") in ("creating", "deleting"):
            raise LookupError("machine %s is %s" % (m["name"], m["state"]))
        if self.runtime.pid(m) is None:
            try:
                await self.start_machine(m)
            except RpcError as e:
                raise LookupError(e.message)
        if not await self.runtime.wait_running(m, SESSION_BOOT_WAIT):
            raise LookupError("machine %s did not start within %d s (see its console log)" % (
                m["name"], SESSION_BOOT_WAIT))
        if user == machinessh.DEFAULT_USER:
            user = self.default_username or self.host_user().get("Username") or "root"
        account = self.runtime.account(m, user)
        if account is None:
            raise LookupError("unknown user %s in machine %s" % (user[:32], m["name"]))
        self.use(m)
        return MachineTarget(self.runtime, m, account)

    async def rpc_ListContainers(self, params):
        return self.all_records()

    async def rpc_GetByID(self, params):
        return dict(self.find(self.field(params, "id", str)))

    async def rpc_GetByName(self, params):
        return dict(self.find_name(self.field(params, "name", str)))

    async def rpc_GetDefaultContainer(self, params):
        if not self.machines:
            raise method_error(NO_MACHINES)
        for wanted in (self.default_id, self.last_used):
            if wanted is not None:
                try:
                    return dict(self.find(wanted))
                except RpcError:
                    pass
        return dict(self.machines[-1])

    async def rpc_SetDefaultContainer(self, params):
        if params is None:
            self.default_id = None
        else:
            self.default_id = self.find(self.record_param(params)["id"])["id"]
        self.save()
        return None

    async def rpc_GetDefaultUsername(self, params):
        return self.default_username

    async def rpc_SetDefaultUsername(self, params):
        name = self.field(params, "username", str)
        # The empty name gives the default back to the user's own name.
        if len(name) > 32 or not all(c.isalnum() or c in "._-" for c in name):
            raise method_error("invalid user name: %r" % name[:64])
        self.default_username = name
        self.save()
        return None

    async def lifecycle(self, params, action):
        m = self.find(self.record_param(params)["id"])
        if m.get("builtin"):
            if action in ("stop", "restart"):
                await self.engine.stop()
            if action in ("start", "restart"):
                await self.engine.start()
            return None
        if self.runtime is not None:
            if m.get("state") in ("creating", "deleting"):
                raise method_error("machine %s is %s" % (m["name"], m["state"]))
            if action in ("stop", "restart"):
                await self.runtime.stop(m)
                self.log(m, "stopped")
                self.changed(m)
            if action in ("start", "restart"):
                await self.start_machine(m)
                self.use(m)
            self.save()
            return None
        m["state"] = "stopped" if action == "stop" else "running"
        self.log(m, action + ("ped" if action == "stop" else "ed"))
        if action != "stop":
            self.use(m)
        self.save()
        return None

    async def rpc_ContainerStart(self, params):
        return await self.lifecycle(params, "start")

    async def rpc_ContainerStop(self, params):
        return await self.lifecycle(params, "stop")

    async def rpc_ContainerRestart(self, params):
        return await self.lifecycle(params, "restart")

    async def rpc_ContainerDelete(self, params):
        m = self.find(self.record_param(params)["id"])
        if m.get("builtin"):
            raise method_error("machine %s is built in" % m["name"])
        if self.runtime is not None:
            m["state"] = "deleting"
            self.save()  # a deletion cut short is finished at the next start
            await self.runtime.delete(m)
        self.machines = [x for x in self.machines if x["id"] != m["id"]]
        self.logs.pop(m["id"], None)
        for key in ("default_id", "last_used"):
            if getattr(self, key) == m["id"]:
                setattr(self, key, None)
        self.save()
        return None

    async def rpc_ContainerRename(self, params):
        rec = self.field(params, "container", dict)
        new_name = self.field(params, "new_name", str)
        m = self.find(self.record_param(rec)["id"])
        if m.get("builtin"):
            raise method_error("machine %s is built in" % m["name"])
        if new_name != m["name"]:
            self.check_new_name(new_name)
        if self.runtime is not None and new_name != m["name"]:
            if m.get("state") in ("creating", "deleting"):
                raise method_error("machine %s is %s" % (m["name"], m["state"]))
            # Its host name follows at its next start.
            await asyncio.get_running_loop().run_in_executor(
                None, self.runtime.rename, m, new_name)
        self.log(m, "renamed from %s to %s" % (m["name"], new_name))
        m["name"] = new_name
        self.save()
        return None

    async def rpc_ContainerGetLogs(self, params):
        rec = self.field(params, "container", dict)
        kind = self.field(params, "type", str)
        m = self.find(self.record_param(rec)["id"])
        if kind not in ("log", "runtime", "console"):
            raise method_error("unknown log type: %s" % kind[:64])
        if m.get("builtin"):
            if kind == "console":
                return tail("/var/log/tams/vinit.log")
            return tail("/var/log/tams/dockerd.log")
        lines = self.logs.get(m["id"], [])
        if kind == "console" and self.runtime is not None:
            return self.runtime.console(m, LOG_TAIL)
        if kind == "console":
            return "\n".join("[console] " + x for x in lines)
        return "\n".join(lines)

    async def rpc_InternalReportStopped(self, params):
        m = self.find(self.field(params, "id", str))
        if not m.get("builtin") and self.runtime is None:
            m["state"] = "stopped"
            self.save()
        return None

    async def rpc_InternalDockerMigrationLoadImage(self, params):
        raise method_error(NO_MIGRATION)

    async def rpc_InternalDockerMigrationRunSyncServer(self, params):
        raise method_error(NO_MIGRATION)

    async def rpc_InternalDockerMigrationWaitSync(self, params):
        raise method_error(NO_MIGRATION)

    async def rpc_InternalDockerMigrationStopSyncServer(self, params):
        raise method_error(NO_MIGRATION)

    async def rpc_InternalDeleteK8s(self, params):
        return None  # Kubernetes does not run in this guest: nothing to delete

    async def rpc_InternalGuiReportStarted(self, params):
        # The application has just started: it gets the machines and the docker lists again.
        if self.ui is not None:
            self.ui.now()
            try:
                await unix_http(self.ui.socket_path, "POST", "/report", timeout=5)
            except (OSError, asyncio.TimeoutError):
                pass
        return None

    async def rpc_InternalDockerFastDf(self, params):
        try:
            status, body = await unix_http(ENGINE_SOCKET, "GET", "/system/df", timeout=60)
        except (OSError, asyncio.TimeoutError) as e:
            raise method_error("docker system df: %s" % (e or "no answer"))
        if status != 200:
            raise method_error("docker system df: %d %s" % (
                status, body[:200].decode("utf-8", "replace")))
        try:
            df = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise method_error("docker system df: not JSON")
        if not isinstance(df, dict):
            raise method_error("docker system df: not an object")
        return df


class MachineTarget:
    """A session's place: ACCOUNT in the running machine M."""

    def __init__(self, runtime, m, account):
        self.runtime = runtime
        self.machine = m
        self.account = account

    def cwd(self, wanted):
        """WANTED where the machine has that folder, else the account's home, else "/"."""
        root = self.runtime.root(self.machine)
        for d in (wanted, self.account["home"]):
            if not isinstance(d, str) or not d.startswith("/") or "\0" in d:
                continue
            d = os.path.normpath(d)
            if os.path.isdir(root + d):
                return d
            # The host's files and home: binds of the guest's share.
            for shared in (machines.HOST_SHARE, self.account["home"]):
                if (d == shared or d.startswith(shared + "/")) and os.path.isdir(
                        machines.HOST_SHARE + d if shared != machines.HOST_SHARE else d):
                    return d
        return "/"

    def argv(self, argv, cwd):
        return self.runtime.session_argv(self.machine, self.account, argv, cwd)


__import__("dockermigrate").install(Manager)  # the Docker migration's sync server and loader


def rpc_reply(req_id, result=None, err=None):
    out = {"jsonrpc": "2.0", "id": req_id}
    if err is not None:
        out["error"] = {"code": err.code, "message": err.message}
    else:
        out["result"] = result
    return out


async def handle_rpc(manager, body):
    try:
        msg = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return rpc_reply(None, err=RpcError(ERR_PARSE, "parse error"))
    if not isinstance(msg, dict):
        return rpc_reply(None, err=RpcError(ERR_REQUEST, "invalid request: not an object"))
    req_id = msg.get("id")
    if not isinstance(req_id, (str, int, type(None))) or isinstance(req_id, bool):
        req_id = None
    method = msg.get("method")
    if msg.get("jsonrpc") != "2.0" or not isinstance(method, str):
        return rpc_reply(req_id, err=RpcError(ERR_REQUEST, "invalid request"))
    try:
        result = await manager.call(method, msg.get("params"))
    except RpcError as e:
        return rpc_reply(req_id, err=e)
    except OSError as e:
        return rpc_reply(req_id, err=method_error(str(e)))
    return rpc_reply(req_id, result)


def http_handler(manager, record=None):
    async def handle(req):
        if req.method != "POST":
            return 405, "text/plain", b"JSON-RPC takes POST\n"
        if record:  # each request body exactly as it came, as one JSON string per line
            with open(record, "a") as f:
                f.write(json.dumps(req.body.decode("utf-8", "surrogateescape")) + "\n")
        out = await handle_rpc(manager, req.body)
        return 200, "application/json", (json.dumps(out) + "\n").encode()
    return handle


def shared_host_key_path(user):
    """Where the service's machines host key is on the host (None: nowhere the guest knows)."""
    ssh_dir = user.get("SshDir")
    if isinstance(ssh_dir, str) and ssh_dir.startswith("/"):
        return os.path.join(os.path.normpath(ssh_dir), SHARED_HOST_KEY_NAME)
    home = user.get("HomeDir")
    if isinstance(home, str) and home.startswith("/"):
        return os.path.join(os.path.normpath(home), SHARED_HOST_KEY)
    return None


async def start_public_ssh(manager, args, key_dir, user):
    """The public SSH port, with the host key the service made (the alias knows it); without it
    (no host's files, or the service did not write it) a key of the guest's own, said on the
    console: ssh then asks the user whether to trust it."""
    key = None
    host_path = shared_host_key_path(user)
    if host_path is not None:
        path = HOST_SHARE + host_path
        key = await machinessh.read_shared_host_key(path, SHARED_HOST_KEY_WAIT)
        if key is None:
            console("public ssh: cannot read the host key %s: this server has a key of its own, "
                    "which the tams alias does not know" % path)
    await machinessh.start_tcp(args.address, args.public_ssh_port,
                               key or os.path.join(key_dir, "ssh", "host_ed25519"),
                               authorized_keys=args.authorized_keys,
                               targets=manager.session_target)


def console(text):
    try:
        with open(os.environ.get("TAMS_CONSOLE", "/dev/console"), "w") as c:
            c.write("tams-guest: %s\n" % text)
    except OSError:
        pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default=None)
    ap.add_argument("--rpc-port", type=int, default=8000)
    ap.add_argument("--ssh-port", type=int, default=2222)
    ap.add_argument("--public-ssh-port", type=int, default=None)  # 2223 with an SSH side
    ap.add_argument("--authorized-keys", default=AUTHORIZED_KEYS)
    ap.add_argument("--state", default="/var/lib/tams")
    ap.add_argument("--rpc-socket", default=None)
    ap.add_argument("--simulated-engine", action="store_true")
    # Host rigs: where the machine list goes as UI events (one JSON document per line), and a
    # file that gets every request body.
    ap.add_argument("--ui-socket", default=None)
    ap.add_argument("--record", default=None)
    args = ap.parse_args()
    if args.public_ssh_port is None:
        args.public_ssh_port = 2223 if args.ssh_port else 0
    key_dir = args.state if os.access(args.state, os.W_OK) else "/run/tams"
    runtime = None
    if not args.simulated_engine and shutil.which("systemd-nspawn") and os.access(
            args.state, os.W_OK):
        runtime = machines.Nspawn(os.path.join(args.state, "machines"))
    manager = Manager(SimulatedEngine() if args.simulated_engine else Engine(), key_dir, runtime)
    user = manager.host_user()
    home = user.get("HomeDir")
    if runtime is not None and isinstance(home, str) and home.startswith("/"):
        try:  # for the host command (tams-host) in the guest itself
            with open(HOST_HOME, "w") as f:
                f.write(machines.host_home_text(user))
        except OSError:
            pass
    if runtime is not None:
        manager.serve_exports(nfsexport.Exports(log=lambda text: console("nfs: " + text)))
        asyncio.ensure_future(manager.resume_machines())
    if args.ui_socket:
        manager.ui = UiReporter(manager, line_socket=args.ui_socket)
        asyncio.ensure_future(manager.ui.run())
    elif not args.rpc_socket:
        manager.ui = UiReporter(manager)
        asyncio.ensure_future(manager.ui.run())
    if args.rpc_socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.unlink(args.rpc_socket)
        except FileNotFoundError:
            pass
        sock.bind(args.rpc_socket)
        os.chmod(args.rpc_socket, 0o600)
        sock.listen(64)
        await tamshttp.serve_socket(sock, http_handler(manager, args.record))
    else:
        await tamshttp.serve_tcp(args.address, args.rpc_port, http_handler(manager, args.record))
    if args.ssh_port:  # 0: no SSH side (a host test rig without one)
        await machinessh.start_tcp(args.address, args.ssh_port,
                                   os.path.join(key_dir, "ssh", "host_ed25519"),
                                   targets=manager.session_target)
    if args.public_ssh_port:  # the user's own ssh, scp and sftp: the user's keys only
        asyncio.ensure_future(start_public_ssh(manager, args, key_dir, user))
    with open(os.environ.get("TAMS_CONSOLE", "/dev/console"), "w") as c:
        c.write("tams-guest: machine manager on %s:%d, ssh on %d, public ssh on %d\n" % (
            args.address or "*", args.rpc_port, args.ssh_port, args.public_ssh_port))
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
