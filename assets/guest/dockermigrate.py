"""The Docker data migration's side in the machine manager: the sync server and the image loader.

The command-line tool asks for a sync server on a loopback TCP port (RunSyncServer with "port"
and "token"); the migration agent on the source engine then opens one connection per transfer,
writes one line of JSON ({"job_id": N, "dirs": [DEST], "token": T}) and a tar archive, and closes
the connection. DEST is a directory of the destination engine's data root, unpacked there with
GNU tar keeping numeric owners, or the image-load marker, whose archive (docker-save layout) is
loaded into the destination engine. WaitSync returns once job N is done and fails when it
failed. LoadImage copies an image from the source engine's socket into the destination engine
(docker save, docker load, then the tags).

Streams are bound to the migration: a request line without the token given to RunSyncServer is
refused, and a directory destination must lie inside the destination's data root, so another
local process that reaches the port can neither write files nor load images. A connection that
sends nothing (the tool's probe after a failed agent command) ends without a job.

Settings (environment): TAMS_MIGRATION_DATA_ROOT (default /var/lib/docker),
TAMS_MIGRATION_DEST_SOCKET (default /var/run/docker.sock), TAMS_MIGRATION_SRC_SOCKET (default
/run/tams/docker-remote.sock, the service's forward to the source engine).

    dockermigrate.install(Manager)     # adds the four RPC methods to the machine manager
    python3 dockermigrate.py --rpc-socket PATH     # the methods alone, for tests
"""

import argparse
import asyncio
import hmac
import json
import os
import re

IMAGE_LOAD = "//..__tams_migrate_docker_image_load__"
MAX_LINE = 64 * 1024
MAX_STREAMS = 16
MAX_JOBS = 4096
HEADER_TIMEOUT = 30.0
JOB_WAIT = 120.0
CHUNK = 1 << 20
IMAGE_ID = re.compile(r"^sha256:[0-9a-f]{64}$")


class MigrationError(OSError):
    """A failure the machine manager answers as a method error."""


def settings():
    return {
        "data_root": os.environ.get("TAMS_MIGRATION_DATA_ROOT", "/var/lib/docker"),
        "dest": os.environ.get("TAMS_MIGRATION_DEST_SOCKET", "/var/run/docker.sock"),
        "src": os.environ.get("TAMS_MIGRATION_SRC_SOCKET", "/run/tams/docker-remote.sock"),
    }


def inside(root, path):
    """The real path of `path` when it lies inside `root` (after resolving links), else None."""
    if not isinstance(path, str) or not path.startswith("/") or "\0" in path:
        return None
    real_root = os.path.realpath(root)
    real = os.path.realpath(path)
    if real != real_root and not real.startswith(real_root.rstrip("/") + "/"):
        return None
    return real


async def engine_request(sock_path, method, target, body_source=None):
    """Sends one HTTP/1.1 request to the engine on a unix socket; returns (status, body). A
    body source is an async iterator of byte chunks, sent chunked."""
    reader, writer = await asyncio.open_unix_connection(sock_path)
    try:
        head = "%s %s HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n" % (method, target)
        if body_source is not None:
            head += "Content-Type: application/x-tar\r\nTransfer-Encoding: chunked\r\n"
        writer.write((head + "\r\n").encode())
        if body_source is not None:
            async for chunk in body_source:
                if chunk:
                    writer.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    await writer.drain()
            writer.write(b"0\r\n\r\n")
        await writer.drain()
        raw = await reader.read()
    finally:
        writer.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split()[1])
    except (IndexError, ValueError):
        raise MigrationError("engine sent a malformed answer")
    if any(line.lower() == "transfer-encoding: chunked" for line in lines[1:]):
        body = dechunk(body)
    return status, body


def dechunk(data):
    out = bytearray()
    while data:
        size_line, _, rest = data.partition(b"\r\n")
        try:
            size = int(size_line.split(b";")[0], 16)
        except ValueError:
            break
        if size == 0:
            break
        out += rest[:size]
        data = rest[size + 2:]
    return bytes(out)


def stream_error(body):
    """The first error of a Docker progress stream, or None."""
    for line in body.decode("utf-8", "replace").splitlines():
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if isinstance(rec, dict) and rec.get("error"):
            return str(rec["error"])
    return None


async def load_archive(dest_socket, chunks):
    status, body = await engine_request(dest_socket, "POST", "/images/load?quiet=1", chunks)
    if status // 100 != 2:
        raise MigrationError("load image: %s (%d)" % (body.decode("utf-8", "replace").strip(),
                                                      status))
    err = stream_error(body)
    if err:
        raise MigrationError("load image: %s" % err)


class SyncServer:
    def __init__(self, port, token, cfg):
        self.port = port
        self.token = token
        self.cfg = cfg
        self.jobs = {}  # job id -> future of its result
        self.active = 0
        # The streams being received. The event loop holds its tasks weakly and the stream's
        # protocol drops its own once the peer has closed: without this a stream whose sender
        # finished before the unpacking or the image load did can be collected half-way, and
        # its job never ends.
        self.streams = set()
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self.on_connection, "127.0.0.1", self.port,
                                                 limit=MAX_LINE + 1, reuse_address=True)

    async def stop(self):
        if self.server is not None:
            self.server.close()
            await self.server.wait_closed()
        for job in self.jobs.values():
            for fut in job:
                if not fut.done():
                    fut.set_exception(MigrationError("sync server stopped"))

    def job(self, job_id):
        """The job's pair of futures: its stream has begun, and its result."""
        job = self.jobs.get(job_id)
        if job is None:
            if len(self.jobs) >= MAX_JOBS:
                for k in [k for k, j in self.jobs.items() if j[1].done()][:MAX_JOBS // 2]:
                    del self.jobs[k]
            loop = asyncio.get_running_loop()
            job = (loop.create_future(), loop.create_future())
            self.jobs[job_id] = job
        return job

    def parse_request(self, line):
        try:
            req = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise MigrationError("sync request: not JSON")
        if not isinstance(req, dict):
            raise MigrationError("sync request: not an object")
        token = req.get("token")
        if not isinstance(token, str) or not hmac.compare_digest(token, self.token):
            raise PermissionError("sync request: not part of this migration")
        job_id, dirs = req.get("job_id"), req.get("dirs")
        if (not isinstance(job_id, int) or isinstance(job_id, bool) or
                not 0 <= job_id < 1 << 64):
            raise MigrationError("sync request: bad job_id")
        if not isinstance(dirs, list) or len(dirs) != 1 or not isinstance(dirs[0], str):
            raise MigrationError("sync request: need exactly one destination")
        return job_id, dirs[0]

    async def on_connection(self, reader, writer):
        if self.active >= MAX_STREAMS:
            writer.close()
            return
        self.active += 1
        task = asyncio.current_task()
        self.streams.add(task)
        try:
            try:
                line = await asyncio.wait_for(reader.readuntil(b"\n"), HEADER_TIMEOUT)
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                    ConnectionError):
                return  # an empty probe, or a peer that sent no request line
            try:
                job_id, dest = self.parse_request(line)
            except OSError:
                return  # not ours: close without touching the destination
            begun, fut = self.job(job_id)
            if begun.done():
                return  # a job runs once
            begun.set_result(None)
            try:
                await self.receive(reader, dest)
                if not fut.done():
                    fut.set_result(None)
            except Exception as e:  # noqa: BLE001 - every failure belongs to the job
                if not fut.done():
                    fut.set_exception(MigrationError(str(e) or type(e).__name__))
        finally:
            self.active -= 1
            self.streams.discard(task)
            writer.close()

    async def receive(self, reader, dest):
        async def chunks():
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    return
                yield data

        if dest == IMAGE_LOAD:
            await load_archive(self.cfg["dest"], chunks())
            return
        target = inside(self.cfg["data_root"], dest)
        if target is None or not os.path.isdir(target):
            raise MigrationError("destination %r is not a directory of the engine" % dest)
        proc = await asyncio.create_subprocess_exec(
            "tar", "--numeric-owner", "--same-owner", "-xpf", "-", "-C", target,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.PIPE)

        async def drain_stderr():
            return await proc.stderr.read(64 * 1024)

        err_task = asyncio.ensure_future(drain_stderr())
        try:
            async for data in chunks():
                proc.stdin.write(data)
                await proc.stdin.drain()
            proc.stdin.close()
        except (BrokenPipeError, ConnectionResetError):
            pass
        rc = await proc.wait()
        err = await err_task
        if rc != 0:
            raise MigrationError("untar: %s" % err.decode("utf-8", "replace").strip())

    async def wait(self, job_id):
        """Waits for the job's stream to begin (at most JOB_WAIT), then for its end however
        long the copy takes."""
        begun, fut = self.job(job_id)
        try:
            try:
                await asyncio.wait_for(asyncio.shield(begun), JOB_WAIT)
            except asyncio.TimeoutError:
                raise MigrationError("job %d: no stream within %d s" % (job_id, JOB_WAIT))
            await fut
        finally:
            if fut.done():
                self.jobs.pop(job_id, None)


class Migration:
    """The four RPC methods; errors are OSError, which the manager answers as method errors."""

    def __init__(self, cfg=None):
        self.cfg = cfg or settings()
        self.server = None

    @staticmethod
    def param(params, key, kind):
        if not isinstance(params, dict) or not isinstance(params.get(key), kind) or (
                kind is int and isinstance(params.get(key), bool)):
            raise MigrationError("invalid params: %s" % key)
        return params[key]

    async def run_sync_server(self, params):
        port = self.param(params, "port", int)
        token = params.get("token") if isinstance(params, dict) else None
        if not isinstance(token, str) or len(token) < 16:
            raise MigrationError("invalid params: token (a secret of 16 or more characters)")
        if not 0 < port < 65536:
            raise MigrationError("invalid params: port")
        if self.server is not None:
            await self.server.stop()
        self.server = SyncServer(port, token, self.cfg)
        await self.server.start()
        return None

    async def wait_sync(self, params):
        job_id = self.param(params, "job_id", int)
        if self.server is None:
            raise MigrationError("sync server not running")
        await self.server.wait(job_id)
        return None

    async def stop_sync_server(self, params):
        if self.server is not None:
            await self.server.stop()
            self.server = None
        return None

    async def load_image(self, params):
        names = self.param(params, "remote_image_id", list)
        if not names or not all(isinstance(n, str) for n in names):
            raise MigrationError("invalid params: remote_image_id")
        image_id, tags = names[0], names[1:]
        if not IMAGE_ID.match(image_id):
            raise MigrationError("invalid image id %r" % image_id)
        reader, writer = await asyncio.open_unix_connection(self.cfg["src"])
        writer.write(("GET /images/get?names=%s HTTP/1.1\r\nHost: docker\r\n"
                      "Connection: close\r\n\r\n" % image_id).encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        chunked = any(x.lower() == "transfer-encoding: chunked" for x in lines[1:])
        if len(lines[0].split()) < 2 or lines[0].split()[1] != "200":
            body = await reader.read(64 * 1024)
            writer.close()
            raise MigrationError("save image: %s" % body.decode("utf-8", "replace").strip())

        async def chunks():
            if not chunked:
                while True:
                    data = await reader.read(CHUNK)
                    if not data:
                        return
                    yield data
            while True:
                size_line = await reader.readuntil(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    return
                yield await reader.readexactly(size)
                await reader.readexactly(2)

        try:
            await load_archive(self.cfg["dest"], chunks())
        finally:
            writer.close()
        for tag in tags:
            repo, _, t = tag.rpartition(":")
            if not repo or "/" in t:
                repo, t = tag, "latest"
            q = "repo=%s&tag=%s" % (quote(repo), quote(t))
            status, body = await engine_request(self.cfg["dest"], "POST",
                                                "/images/%s/tag?%s" % (image_id, q))
            if status // 100 != 2:
                raise MigrationError("tag %s: %s" % (tag, body.decode("utf-8", "replace")))
        return None


def quote(s):
    from urllib.parse import quote as q
    return q(s, safe="")


def install(manager_class):
    """Gives the machine manager class the migration's RPC methods."""
    def migration(self):
        if not hasattr(self, "_migration"):
            self._migration = Migration()
        return self._migration

    async def rpc_InternalDockerMigrationRunSyncServer(self, params):
        return await migration(self).run_sync_server(params)

    async def rpc_InternalDockerMigrationWaitSync(self, params):
        return await migration(self).wait_sync(params)

    async def rpc_InternalDockerMigrationStopSyncServer(self, params):
        return await migration(self).stop_sync_server(params)

    async def rpc_InternalDockerMigrationLoadImage(self, params):
        return await migration(self).load_image(params)

    for fn in (rpc_InternalDockerMigrationRunSyncServer, rpc_InternalDockerMigrationWaitSync,
               rpc_InternalDockerMigrationStopSyncServer, rpc_InternalDockerMigrationLoadImage):
        setattr(manager_class, fn.__name__, fn)
    return manager_class


async def serve(rpc_socket):
    """The migration's methods alone as JSON-RPC over HTTP on a unix socket (for tests); the
    Docker machine's GetByID and ContainerRestart answer as the manager's do."""
    import tamshttp

    class Standalone:
        async def rpc_GetByID(self, params):
            return {"id": "01GQQVF6C60000000000DOCKER", "name": "docker", "builtin": True,
                    "state": "running", "image": {"distro": "docker"}, "config": {}}

        async def rpc_ContainerRestart(self, params):
            return None

    install(Standalone)
    mgr = Standalone()

    async def handle(req):
        try:
            msg = json.loads(req.body.decode("utf-8"))
            fn = getattr(mgr, "rpc_" + msg["method"], None)
            if fn is None:
                out = {"code": -32601, "message": "method not found"}
                return 200, "application/json", json.dumps(
                    {"jsonrpc": "2.0", "id": msg.get("id"), "error": out}).encode()
            result = await fn(msg.get("params"))
            reply = {"jsonrpc": "2.0", "id": msg.get("id"), "result": result}
        except OSError as e:
            reply = {"jsonrpc": "2.0", "id": msg.get("id"),
                     "error": {"code": -32098, "message": str(e)}}
        except (ValueError, KeyError, TypeError, AttributeError):
            reply = {"jsonrpc": "2.0", "id": None,
                     "error": {"code": -32700, "message": "parse error"}}
        return 200, "application/json", (json.dumps(reply) + "\n").encode()

    import socket
    if os.path.exists(rpc_socket):
        os.unlink(rpc_socket)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(rpc_socket)
    os.chmod(rpc_socket, 0o600)
    s.listen(16)
    await tamshttp.serve_socket(s, handle)
    await asyncio.Event().wait()


if __name__ == "__main__":
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--rpc-socket", required=True)
    asyncio.run(serve(ap.parse_args().rpc_socket))
