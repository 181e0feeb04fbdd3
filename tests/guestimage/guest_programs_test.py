"""Tests of the guest programs (assets/guest/) on this machine, on loopback ports of their own: the
HTTP framing every guest server shares, the guest agent's endpoints, and the machine manager's
JSON-RPC methods and errors (its SSH server, machinessh.py, is tested with the command-line tool's
shell sessions), and the pieces of real machines that need no root: what a machine's folder, user
and git configuration become, and what a restart finds.

    /usr/bin/python3 -m unittest tests/guestimage/guest_programs_test.py
"""

import asyncio
import ipaddress
import json
import os
import shutil
import socket
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# No byte code beside the guest programs: their folder is an input of the guest build.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "..", "assets", "guest"))
os.environ["TAMS_CONSOLE"] = os.devnull

try:
    import asyncssh  # noqa: F401
except ImportError:
    print("SKIP: python3-asyncssh is not installed")
    sys.exit(77)
import agent  # noqa: E402
import machinemgr  # noqa: E402
import machines  # noqa: E402
import machinessh  # noqa: E402
import tamshttp  # noqa: E402


async def exchange(port, data, read_all=True):
    """Sends raw bytes to 127.0.0.1:port; returns what came back until the server closed (or
    until one whole response when read_all is False)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(data)
    await writer.drain()
    try:
        if read_all:
            return await asyncio.wait_for(reader.read(), 10)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
                     .split(b":")[1])
        return head + await asyncio.wait_for(reader.readexactly(length), 10)
    finally:
        writer.close()


def status_of(raw):
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.1 ") else None


def post(path, body, extra=b""):
    body = body.encode() if isinstance(body, str) else body
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: vcontrol\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n" + extra + b"Connection: close\r\n\r\n" + body)


class AgentTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="tams-agent-")
        self.marker = os.path.join(self.dir, "stopped")
        script = os.path.join(self.dir, "shutdown")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho run >> %s\n" % self.marker)
        os.chmod(script, 0o755)
        self.stats = os.path.join(self.dir, "stats.json")
        self.agent = agent.Agent(script, self.stats)
        self.server = await tamshttp.serve_tcp("127.0.0.1", 0, self.agent.handle)
        self.port = self.server.sockets[0].getsockname()[1]

    async def asyncTearDown(self):
        self.server.close()
        await self.server.wait_closed()
        shutil.rmtree(self.dir)

    async def test_requests(self):
        def stats(size):
            return post("/disk/report_stats",
                        '{"hostFsSize": %s, "hostFsFree": 0, "dataImgSize": 0}' % size)

        big = b"x" * (tamshttp.MAX_BODY + 1)
        cases = [
            ("shutdown with null", post("/sys/shutdown", "null"), 200),
            ("shutdown with an empty body", post("/sys/shutdown", ""), 200),
            ("shutdown with a record", post("/sys/shutdown", "{}"), 400),
            ("wake", post("/sys/wake", "null"), 200),
            ("stats", post("/disk/report_stats",
                           '{"hostFsSize": 100, "hostFsFree": 50, "dataImgSize": 7}'), 200),
            ("stats, negative", stats("-1"), 400),
            ("stats, past 64 bits", stats(str(1 << 64)), 400),
            ("stats, a fraction", stats("1.5"), 400),
            ("stats, a boolean", stats("true"), 400),
            ("stats, a key missing", post("/disk/report_stats", '{"hostFsSize": 1}'), 400),
            ("stats, not JSON", post("/disk/report_stats", "{nope"), 400),
            ("stats, not UTF-8", post("/disk/report_stats", b"\xff\xfe"), 400),
            ("unknown path", post("/sys/other", "null"), 404),
            ("GET", b"GET /sys/wake HTTP/1.1\r\nConnection: close\r\n\r\n", 405),
            ("bad request line", b"POST /sys/wake\r\n\r\n", 400),
            ("bad header", b"POST /sys/wake HTTP/1.1\r\nno colon here\r\n\r\n", 400),
            ("bad Content-Length", b"POST /sys/wake HTTP/1.1\r\nContent-Length: -4\r\n\r\n", 400),
            ("chunked body", b"POST /sys/wake HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501),
            ("body too large", b"POST /sys/wake HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
             % len(big), 413),
            ("head too large", b"POST /sys/wake HTTP/1.1\r\nX: " + b"a" * tamshttp.MAX_HEAD
             + b"\r\n\r\n", 431),
        ]
        for name, raw, want in cases:
            with self.subTest(name):
                self.assertEqual(status_of(await exchange(self.port, raw)), want)
        with open(self.stats) as f:
            self.assertEqual(json.load(f)["dataImgSize"], 7)
        # The stop runs once, however often it is asked for.
        for _ in range(50):
            if os.path.exists(self.marker):
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.5)
        with open(self.marker) as f:
            self.assertEqual(f.read(), "run\n")

    async def test_persistent_connection(self):
        # Two requests on one connection, then one that asks to close it.
        one = post("/sys/wake", "null").replace(b"Connection: close\r\n", b"")
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        try:
            for _ in range(2):
                writer.write(one)
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                self.assertEqual(status_of(head), 200)
                self.assertNotIn(b"Connection: close", head)
                await reader.readexactly(3)  # "{}\n"
            writer.write(post("/sys/wake", "null"))
            rest = await asyncio.wait_for(reader.read(), 10)
            self.assertEqual(status_of(rest), 200)
            self.assertIn(b"Connection: close", rest)
        finally:
            writer.close()

    async def test_silent_peer_is_dropped(self):
        old = tamshttp.READ_TIMEOUT
        tamshttp.READ_TIMEOUT = 0.3
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            writer.write(b"POST /sys/wake HTTP/1.1\r\n")  # never finished
            # An unfinished request is given up: the connection closes without a reply.
            self.assertEqual(await asyncio.wait_for(reader.read(), 10), b"")
            writer.close()
        finally:
            tamshttp.READ_TIMEOUT = old


class MachineManagerTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="tams-mm-")
        self.pidfile = os.path.join(self.dir, "docker.pid")
        self.flag = os.path.join(self.dir, "engine-stopped")
        with open(self.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())  # a live process stands for the engine
        self.manager = machinemgr.Manager(machinemgr.Engine(self.pidfile, self.flag))
        handler = machinemgr.http_handler(self.manager)
        self.server = await tamshttp.serve_tcp("127.0.0.1", 0, handler)
        self.port = self.server.sockets[0].getsockname()[1]

    async def asyncTearDown(self):
        self.server.close()
        await self.server.wait_closed()
        shutil.rmtree(self.dir)

    async def call(self, body):
        raw = await exchange(self.port, post("/", body))
        self.assertEqual(status_of(raw), 200)
        return json.loads(raw.split(b"\r\n\r\n", 1)[1])

    async def rpc(self, method, params=None, with_params=True):
        msg = {"jsonrpc": "2.0", "id": 7, "method": method}
        if with_params:
            msg["params"] = params
        return await self.call(json.dumps(msg))

    async def test_methods(self):
        docker = machinemgr.DOCKER_ID
        rec = {"id": docker, "name": "docker"}
        cases = [
            ("Ping", None, False, ("result", None)),
            ("GetByID", {"id": docker}, True, ("state", "running")),
            ("GetByID", {"id": "nope"}, True, ("error", -32098)),
            ("GetByID", None, True, ("error", -32602)),
            ("GetByName", {"name": "docker"}, True, ("state", "running")),
            ("GetByName", {"name": "deb"}, True, ("error", -32098)),
            ("GetDefaultContainer", None, False, ("error", -32098)),
            ("Create", {"name": "deb", "image": {"distro": "debian"}, "user_password": None},
             True, ("name", "deb")),
            ("Create", {"name": "deb", "image": {"distro": "debian"}, "user_password": None},
             True, ("error", -32098)),
            ("Create", {"name": "bad name", "image": {"distro": "debian"}}, True,
             ("error", -32098)),
            ("Create", {"name": "x", "image": {"distro": "debian", "arch": "arm64"}}, True,
             ("error", -32098)),
            ("Create", {"name": "x"}, True, ("error", -32602)),
            ("GetByName", {"name": "deb"}, True, ("name", "deb")),
            ("GetDefaultContainer", None, False, ("name", "deb")),
            ("ContainerDelete", rec, True, ("error", -32098)),
            ("ContainerRename", {"container": rec, "new_name": "x"}, True, ("error", -32098)),
            ("ContainerGetLogs", {"container": rec, "type": "log"}, True, ("type", str)),
            ("ContainerGetLogs", {"container": rec, "type": "other"}, True, ("error", -32098)),
            ("SetDefaultUsername", {"username": "no spaces"}, True, ("error", -32098)),
            ("SetDefaultUsername", {"username": "dev"}, True, ("result", None)),
            ("GetDefaultUsername", None, False, ("result", "dev")),
            ("InternalReportStopped", {"id": docker}, True, ("result", None)),
            ("InternalDockerMigrationLoadImage", {"remote_image_id": ["a"]}, True,
             ("error", -32098)),
            ("InternalDeleteK8s", None, False, ("result", None)),
            ("InternalGuiReportStarted", None, False, ("result", None)),
            ("SetDefaultContainer", rec, True, ("result", None)),
            ("GetDefaultContainer", None, False, ("state", "running")),
            # Without a default, the machine used last.
            ("SetDefaultContainer", None, True, ("result", None)),
            ("GetDefaultContainer", None, False, ("name", "deb")),
            ("SetDefaultUsername", {"username": ""}, True, ("result", None)),
            ("GetDefaultUsername", None, False, ("result", "")),
            ("NoSuchMethod", None, False, ("error", -32601)),
            ("__init__", None, False, ("error", -32601)),
        ]
        for method, params, with_params, (what, want) in cases:
            with self.subTest(method=method, params=params):
                out = await self.rpc(method, params, with_params)
                self.assertEqual(out["id"], 7)
                if what == "error":
                    self.assertEqual(out["error"]["code"], want, out)
                elif what == "result":
                    self.assertNotIn("error", out)
                    self.assertEqual(out["result"], want)
                elif what == "type":
                    self.assertIsInstance(out["result"], want)
                elif what == "name":
                    self.assertNotIn("error", out)
                    self.assertEqual(out["result"]["name"], want)
                    self.assertFalse(out["result"]["builtin"])
                else:
                    self.assertEqual(out["result"]["id"], docker)
                    self.assertTrue(out["result"]["builtin"])
                    self.assertEqual(out["result"][what], want)

    async def test_created_machines(self):
        # A machine's life: created running and default, stopped, started, renamed, its logs,
        # the records kept across a restart of the manager, then deleted.
        state = os.path.join(self.dir, "state")
        mm = machinemgr.Manager(machinemgr.SimulatedEngine(), state)

        async def call(method, params=None):
            return await mm.call(method, params)

        m = await call("Create", {"name": "u1", "image": {"distro": "ubuntu", "version": "lunar",
                                                         "arch": "amd64", "variant": ""},
                                  "user_password": "pw"})
        self.assertEqual((m["state"], m["builtin"], len(m["id"])), ("running", False, 26))
        await call("ContainerStop", m)
        self.assertEqual((await call("GetByID", {"id": m["id"]}))["state"], "stopped")
        await call("ContainerStart", m)
        await call("ContainerRename", {"container": m, "new_name": "u2"})
        self.assertEqual((await call("GetByName", {"name": "u2"}))["id"], m["id"])
        with self.assertRaises(machinemgr.RpcError):
            await call("GetByName", {"name": "u1"})
        runtime = await call("ContainerGetLogs", {"container": m, "type": "runtime"})
        self.assertIn("created from ubuntu:lunar (amd64), password set", runtime)
        self.assertNotIn("pw", runtime.replace("password", ""))
        self.assertIn("[console] ", await call("ContainerGetLogs", {"container": m,
                                                                   "type": "console"}))
        await call("SetDefaultUsername", {"username": "root"})
        again = machinemgr.Manager(machinemgr.SimulatedEngine(), state)
        names = [r["name"] for r in await again.call("ListContainers", None)]
        self.assertEqual(names, ["docker", "u2"])
        self.assertEqual((await again.call("GetDefaultContainer", None))["name"], "u2")
        self.assertEqual(await again.call("GetDefaultUsername", None), "root")
        await again.call("ContainerDelete", m)
        with self.assertRaises(machinemgr.RpcError) as e:
            await again.call("GetDefaultContainer", None)
        self.assertEqual((e.exception.code, e.exception.message), (-32098, "no machines found"))

    async def test_bad_requests(self):
        cases = [
            ("not JSON", "{", -32700),
            ("not an object", "[1, 2]", -32600),
            ("no version", '{"id": 1, "method": "Ping"}', -32600),
            ("method not a string", '{"jsonrpc": "2.0", "id": 1, "method": 5}', -32600),
            ("deeply nested params", '{"jsonrpc": "2.0", "id": 1, "method": "Ping", "params": '
             + "[" * 100000 + "]" * 100000 + "}", None),
        ]
        for name, body, code in cases:
            with self.subTest(name):
                raw = await exchange(self.port, post("/", body))
                if code is None:
                    self.assertIn(status_of(raw), (200, 500))
                else:
                    answer = json.loads(raw.split(b"\r\n\r\n", 1)[1])
                    self.assertEqual(answer["error"]["code"], code)
        # The server still answers after all of them.
        self.assertIsNone((await self.rpc("Ping", with_params=False))["result"])

    async def test_engine_stop_and_start(self):
        # Stopping the Docker machine signals the engine process: here a child that stands in for
        # it and ends on SIGTERM.
        proc = await asyncio.create_subprocess_exec("sleep", "60")
        with open(self.pidfile, "w") as f:
            f.write("%d\n" % proc.pid)
        reaper = asyncio.ensure_future(proc.wait())
        rec = {"id": machinemgr.DOCKER_ID}
        self.assertNotIn("error", await self.rpc("ContainerStop", rec))
        await reaper
        listed = (await self.rpc("ListContainers", with_params=False))["result"]
        self.assertEqual(listed[0]["state"], "stopped")
        self.assertTrue(os.path.exists(self.flag))
        with open(self.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
        self.assertNotIn("error", await self.rpc("ContainerStart", rec))
        self.assertFalse(os.path.exists(self.flag))


class LineReporterTest(unittest.IsolatedAsyncioTestCase):
    """The machine list over a rig's line socket: a listener started anew on the same path (the
    old one ended, or went without closing) gets the list at once, although it did not change."""

    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="tams-ui-")
        self.path = os.path.join(self.dir, "hcontrol-ui.sock")
        self.manager = machinemgr.Manager(machinemgr.SimulatedEngine())
        self.ui = machinemgr.UiReporter(self.manager, period=0.1, line_socket=self.path)
        self.task = None

    async def asyncTearDown(self):
        if self.task is not None:
            self.task.cancel()
        shutil.rmtree(self.dir)

    async def listen(self):
        lines = asyncio.Queue()
        conns = []

        async def on_conn(reader, writer):
            conns.append(writer)
            while True:
                line = await reader.readline()
                if not line:
                    break
                await lines.put(json.loads(line))
        server = await asyncio.start_unix_server(on_conn, self.path)
        return server, lines, conns

    async def next_list(self, lines):
        doc = await asyncio.wait_for(lines.get(), 10)
        return [r["name"] for r in doc["rada"]["currentMachines"]]

    async def test_a_new_listener_gets_the_list(self):
        cases = [
            # how the first listener goes: its connection closed, or left open (a process
            # killed whose descendants hold it) while a new listener takes the path
            "closed",
            "left open",
        ]
        for how in cases:
            with self.subTest(how=how):
                server, lines, conns = await self.listen()
                self.task = asyncio.ensure_future(self.ui.run())
                self.assertEqual(await self.next_list(lines), ["docker"])
                # Nothing changes: nothing more is posted.
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(lines.get(), 0.5)
                server.close()
                if how == "closed":
                    for w in conns:
                        w.close()
                os.unlink(self.path)
                server2, lines2, _ = await self.listen()
                self.assertEqual(await self.next_list(lines2), ["docker"])
                self.assertTrue(lines.empty())
                self.task.cancel()
                self.task = None
                server2.close()
                for w in conns:
                    w.close()
                os.unlink(self.path)
                self.ui.drop_line()
                self.ui.last = None


class MachinePiecesTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tams-machines-")
        self.templates = os.path.join(self.dir, "templates")
        os.makedirs(os.path.join(self.templates, "debian-bookworm", "etc"))
        os.makedirs(os.path.join(self.templates, "half-made"))  # no etc/: not a template
        self.runtime = machines.Nspawn(os.path.join(self.dir, "machines"), self.templates,
                                       os.path.join(self.dir, "share"),
                                       os.path.join(self.dir, "cgroups"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    async def test_default_machine_sessions_before_any_machine_run_in_the_guest(self):
        # A session of the default machine before the user made one runs in the guest itself
        # (it used to fail on the lookup and leave the client waiting); a named machine that
        # does not exist is a clear refusal.
        mm = machinemgr.Manager(machinemgr.SimulatedEngine(), os.path.join(self.dir, "st"),
                                self.runtime)
        for machine in ("", machinessh.DEFAULT_MACHINE):
            with self.subTest(machine):
                self.assertIsNone(await mm.session_target("root", machine))
        with self.assertRaises(LookupError):
            await mm.session_target("root", "nothing")

    def test_public_logins(self):
        cases = [("default", ("[default]", "default")), ("m1", ("[default]", "m1")),
                 ("root@m1", ("root", "m1")), ("a@b@m1", ("a@b", "m1")),
                 ("", ("[default]", "default")), ("@m1", ("[default]", "m1")),
                 ("root@", ("root", "default"))]
        for login, want in cases:
            with self.subTest(login):
                self.assertEqual(machinessh.public_login(login), want)

    def test_authorized_keys(self):
        key = asyncssh.generate_private_key("ssh-ed25519")
        line = key.export_public_key().decode().strip()
        path = os.path.join(self.dir, "ak")
        cases = [("missing", None, 0), ("one key among junk", "# c\n\ngarbage\n%s\n" % line, 1),
                 ("only junk", "ssh-ed25519 !!!\n", 0),
                 ("too large", line + "\n" + "#" * (machinessh.MAX_AUTHORIZED_KEYS + 1), 0)]
        for name, text, count in cases:
            with self.subTest(name):
                if text is None:
                    if os.path.exists(path):
                        os.unlink(path)
                else:
                    with open(path, "w") as f:
                        f.write(text)
                keys = machinessh.read_authorized_keys(path)
                if count == 0:
                    self.assertIsNone(keys)
                else:
                    self.assertIsNotNone(keys.validate(key.convert_to_public(), "", ""))
                    other = asyncssh.generate_private_key("ssh-ed25519").convert_to_public()
                    self.assertIsNone(keys.validate(other, "", ""))

    def test_templates(self):
        self.assertEqual(self.runtime.available(), [("debian", "bookworm")])
        self.assertIsNone(self.runtime.template("ubuntu", "lunar"))
        self.assertIsNone(self.runtime.template("half", "made"))

    def test_user_and_git(self):
        root = os.path.join(self.dir, "root")
        etc = os.path.join(root, "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/bash\n")
        with open(os.path.join(etc, "group"), "w") as f:
            f.write("root:x:0:\nsudo:x:27:\nstaff:x:1234:\n")
        open(os.path.join(etc, "shadow"), "w").close()
        user = {"Username": "ada", "Uid": 1234, "Gid": 1234, "HomeDir": "/home/ada",
                "Name": "Ada L:ovelace,1"}
        machines.Nspawn.add_user(root, user)
        machines.Nspawn.add_user(root, user)  # once only
        self.assertEqual(machines.read_passwd(os.path.join(etc, "passwd"), "ada"),
                         {"name": "ada", "uid": 1234, "gid": 1234, "home": "/home/ada",
                          "shell": "/bin/bash"})
        with open(os.path.join(etc, "passwd")) as f:
            self.assertEqual([ln for ln in f.read().splitlines() if ln.startswith("ada:")],
                             ["ada:x:1234:1234:Ada Lovelace1:/home/ada:/bin/bash"])
        with open(os.path.join(etc, "group")) as f:
            groups = f.read()
        self.assertIn("sudo:x:27:ada\n", groups)
        self.assertNotIn("ada:x:1234", groups)  # the gid has a group already
        # Names a passwd line cannot hold are not added.
        for bad in ("x:y", "Ada", "a\nb", ""):
            machines.Nspawn.add_user(root, dict(user, Username=bad))
        with open(os.path.join(etc, "passwd")) as f:
            self.assertEqual(len(f.read().splitlines()), 2)
        self.assertEqual(machines.git_config_text(
            {"user.name": 'A "B"', "url.git@x:.insteadof": "https://x/", "bad": "v",
             "user.email": "a\nb"}),
            '[url "git@x:"]\n\tinsteadof = "https://x/"\n[user]\n\tname = "A \\"B\\""\n')

    def test_addresses(self):
        # Each machine keeps the address its folder holds; a new one gets the lowest free one
        # from .4; what is not an address of the machines' subnet counts as none.
        def folder(mid, text=None):
            os.makedirs(os.path.join(self.runtime.dir, mid), exist_ok=True)
            if text is not None:
                with open(os.path.join(self.runtime.dir, mid, "address"), "w") as f:
                    f.write(text)
            return {"id": mid}
        folder("A", "198.19.249.4\n")
        folder("B", "198.19.249.6\n")
        cases = [
            ("no file", None, "198.19.249.5"),
            ("its own", "198.19.249.77\n", "198.19.249.77"),
            ("the host's side", "198.19.249.3\n", "198.19.249.5"),
            ("another subnet", "10.0.0.9\n", "198.19.249.5"),
            ("not a number", "198.19.249.x\n", "198.19.249.5"),
            ("leading zero", "198.19.249.07\n", "198.19.249.5"),
            ("beyond the subnet", "198.19.249.255\n", "198.19.249.5"),
        ]
        for i, (what, text, want) in enumerate(cases):
            with self.subTest(what=what):
                m = folder("C%d" % i, text)
                self.assertEqual(self.runtime.address(m), want)
                self.assertEqual(self.runtime.address(m), want)  # kept
                shutil.rmtree(self.runtime.folder(m))
        self.assertEqual(self.runtime.address(folder("A")), "198.19.249.4")
        self.assertEqual(self.runtime.host_link("198.19.249.254"), "tmach254")
        # Each IPv4 address has its IPv6 one with the same digits, on the bridge's /64, distinct
        # from every other, from the guest's and from the host's (the host's /96 is answered by
        # the host's bridge itself).
        for addr, want in (("198.19.249.4", "fd07:b51a:cc66::4"),
                           ("198.19.249.10", "fd07:b51a:cc66::10"),
                           ("198.19.249.254", "fd07:b51a:cc66::254")):
            self.assertEqual(machines.Nspawn.address6(addr), want)
        bridge6 = ipaddress.ip_network("fd07:b51a:cc66::/64")
        host96 = ipaddress.ip_network("fd07:b51a:cc66:0:a617:db5e::/96")
        seen = {ipaddress.ip_address(machines.GATEWAY6)}
        for host in range(machines.FIRST_HOST, machines.LAST_HOST + 1):
            a6 = ipaddress.ip_address(machines.Nspawn.address6("198.19.249.%d" % host))
            self.assertIn(a6, bridge6)
            self.assertNotIn(a6, host96)
            self.assertNotIn(a6, seen)
            self.assertEqual(str(a6), machines.Nspawn.address6("198.19.249.%d" % host))
            seen.add(a6)
        for host in range(machines.FIRST_HOST, machines.LAST_HOST + 1):
            folder("F%d" % host, "198.19.249.%d\n" % host)
        with self.assertRaises(machines.MachineError):
            self.runtime.address(folder("G"))

    def test_binds(self):
        # The share, and the host user's home at its own path where the share holds it; a user
        # no host answered for (no service) gets the share alone.
        share = os.path.join(self.dir, "share")
        os.makedirs(os.path.join(share, "home", "u"))
        paths = os.path.join(self.dir, "host-paths")
        with open(paths, "w") as f:
            f.write("/home/u\n/Users/x:y\n/srv\n\n")
        rt = machines.Nspawn(self.runtime.dir, self.templates, share, host_paths=paths)
        os.makedirs(os.path.join(share, "Users", "x:y"))
        os.makedirs(os.path.join(share, "srv", "w"))
        os.makedirs(os.path.join(share, "srvx", "w"))
        top = "--bind=" + share
        cases = [
            ("the user's home", {"HomeDir": "/home/u"}, [top, top + "/home/u:/home/u"]),
            ("a trailing slash", {"HomeDir": "/home/u/"}, [top, top + "/home/u:/home/u"]),
            ("no user", {}, [top]),
            ("an empty home", {"HomeDir": ""}, [top]),
            ("the root", {"HomeDir": "/"}, [top]),
            ("a relative home", {"HomeDir": "home/u"}, [top]),
            ("a home the share does not hold", {"HomeDir": "/home/v"}, [top]),
            ("a colon", {"HomeDir": "/Users/x:y"}, [top]),
            ("a home below a shared folder", {"HomeDir": "/srv/w"}, [top, top + "/srv/w:/srv/w"]),
            ("a home beside a shared folder", {"HomeDir": "/srvx/w"}, [top]),
        ]
        for what, user, want in cases:
            with self.subTest(what=what):
                self.assertEqual(rt.binds(user), want)
        os.unlink(paths)
        self.assertEqual(rt.binds({"HomeDir": "/home/u"}), [top])
        shutil.rmtree(share)
        self.assertEqual(rt.binds({"HomeDir": "/home/u"}), [])

    def test_shared_host_key_path(self):
        # The service's SSH folder, as host control names it; the account's home only where it
        # names none.
        cases = [
            ("the service's folder", {"SshDir": "/srv/p2/.tamsider/ssh", "HomeDir": "/home/u"},
             "/srv/p2/.tamsider/ssh/machines_host_ed25519_key"),
            ("a trailing slash", {"SshDir": "/srv/p2/ssh/"}, "/srv/p2/ssh/machines_host_ed25519_key"),
            ("no folder", {"HomeDir": "/home/u"},
             "/home/u/.tamsider/ssh/machines_host_ed25519_key"),
            ("an empty folder", {"SshDir": "", "HomeDir": "/home/u"},
             "/home/u/.tamsider/ssh/machines_host_ed25519_key"),
            ("a relative folder", {"SshDir": "ssh", "HomeDir": "/home/u"},
             "/home/u/.tamsider/ssh/machines_host_ed25519_key"),
            ("not a string", {"SshDir": 7}, None),
            ("nothing", {}, None),
        ]
        for what, user, want in cases:
            with self.subTest(what=what):
                self.assertEqual(machinemgr.shared_host_key_path(user), want)

    def test_host_home_text(self):
        # tams-host's file: the home, then the service's SSH folder where host control named one.
        cases = [
            ("both", {"HomeDir": "/root", "SshDir": "/tmp/p/home/.tamsider/ssh/"},
             "/root\n/tmp/p/home/.tamsider/ssh\n"),
            ("no folder", {"HomeDir": "/home/u"}, "/home/u\n"),
            ("a relative folder", {"HomeDir": "/home/u", "SshDir": "ssh"}, "/home/u\n"),
            ("a folder with a newline", {"HomeDir": "/home/u", "SshDir": "/a\nb"}, "/home/u\n"),
        ]
        for what, user, want in cases:
            with self.subTest(what=what):
                self.assertEqual(machines.host_home_text(user), want)

    def test_cgroup_leftovers(self):
        # What a run of nspawn leaves in its machine's group goes before the next run.
        m = {"id": "01ABC"}
        top = self.runtime.cgroup(m)
        for d in ("payload/init.scope", "payload/system.slice/x.service", "supervisor"):
            os.makedirs(os.path.join(top, d))
        self.runtime.clean_cgroup(m)
        self.assertEqual(os.listdir(top), [])
        self.runtime.clean_cgroup(m, remove=True)
        self.assertFalse(os.path.exists(top))

    async def test_unavailable_distribution(self):
        mm = machinemgr.Manager(machinemgr.SimulatedEngine(), os.path.join(self.dir, "st"),
                                self.runtime)
        with self.assertRaises(machinemgr.RpcError) as e:
            await mm.call("Create", {"name": "u1", "image": {"distro": "ubuntu",
                                                            "version": "lunar"}})
        self.assertEqual(e.exception.message, "distribution not available here: ubuntu:lunar "
                         "(amd64); this guest has debian:bookworm (amd64)")
        with self.assertRaises(machinemgr.RpcError):
            await mm.call("Create", {"name": "d1", "image": {"distro": "debian",
                                                            "version": "bookworm",
                                                            "arch": "i386"}})
        self.assertEqual([r["name"] for r in await mm.call("ListContainers", None)],
                         ["docker"])

    async def test_restart_finishes_what_was_cut_short(self):
        # Records and folders as a kill -9 leaves them: a creation without its marker, a
        # deletion under way, a folder no record names, and one machine made completely.
        state = os.path.join(self.dir, "st")
        image = {"distro": "debian", "version": "bookworm", "arch": "amd64", "variant": ""}
        recs = []
        for name, st, marker in (("half", "creating", False), ("gone", "deleting", True),
                                 ("nomark", "stopped", False), ("ok", "stopped", True)):
            m = machinemgr.Manager.record(machinemgr.new_machine_id(), name, image, False)
            m["state"] = st
            recs.append(m)
            os.makedirs(os.path.join(self.runtime.dir, m["id"], "upper"))
            if marker:
                open(os.path.join(self.runtime.dir, m["id"], "created"), "w").close()
        os.makedirs(os.path.join(self.runtime.dir, "ORPHAN"))
        os.makedirs(state)
        with open(os.path.join(state, "machines.json"), "w") as f:
            json.dump({"machines": recs}, f)
        mm = machinemgr.Manager(machinemgr.SimulatedEngine(), state, self.runtime)
        listed = [(r["name"], r["state"]) for r in await mm.call("ListContainers", None)]
        self.assertEqual(listed, [("docker", "running"), ("ok", "stopped")])
        self.assertEqual(sorted(os.listdir(self.runtime.dir)), [recs[3]["id"]])
        with open(os.path.join(state, "machines.json")) as f:
            self.assertEqual([m["name"] for m in json.load(f)["machines"]], ["ok"])

    async def test_machines_running_when_the_guest_stopped_start_at_the_next_boot(self):
        # Three created machines as the last run left them: "cut" still saved as running (the
        # guest ended without its shutdown), "down" stopped by the shutdown (in the resume
        # list), "user" stopped by the user. A stand-in runtime records the starts.
        state = os.path.join(self.dir, "st")
        image = {"distro": "debian", "version": "bookworm", "arch": "amd64", "variant": ""}
        recs = {}
        for name, running in (("cut", True), ("down", False), ("user", False)):
            m = machinemgr.Manager.record(machinemgr.new_machine_id(), name, image, running)
            recs[name] = m
            os.makedirs(os.path.join(self.runtime.dir, m["id"], "upper"))
            open(os.path.join(self.runtime.dir, m["id"], "created"), "w").close()
        os.makedirs(state)
        started = []
        runtime = self.runtime

        async def start(m, user, on_change):
            started.append(m["name"])
        runtime.start = start
        runtime.net_teardown = lambda m: None

        def write_state():
            with open(os.path.join(state, "machines.json"), "w") as f:
                json.dump({"machines": list(recs.values()), "resume": [recs["down"]["id"]]}, f)

        def saved_resume():
            with open(os.path.join(state, "machines.json")) as f:
                return json.load(f)["resume"]

        cases = [("the first pass of a boot", False, ["cut", "down"]),
                 ("a restart of the manager alone", True, [])]
        for name, mark_exists, want in cases:
            with self.subTest(name):
                started.clear()
                write_state()
                mark = os.path.join(self.dir, "resumed-" + name.replace(" ", "-"))
                if mark_exists:
                    open(mark, "w").close()
                mm = machinemgr.Manager(machinemgr.SimulatedEngine(), state, runtime)
                await mm.resume_machines(mark)
                self.assertEqual(started, want)
                self.assertTrue(os.path.exists(mark))
                self.assertEqual(saved_resume(), [])

        # A machine that ends while the guest's shutdown runs is marked; one the user stops is
        # not.
        mm = machinemgr.Manager(machinemgr.SimulatedEngine(), state, runtime)
        stopping = os.path.join(self.dir, "stopping")
        mm.changed(mm.find(recs["user"]["id"]), stopping)
        self.assertEqual(saved_resume(), [])
        os.makedirs(stopping)
        mm.changed(mm.find(recs["down"]["id"]), stopping)
        self.assertEqual(saved_resume(), [recs["down"]["id"]])


if __name__ == "__main__":
    unittest.main()
