"""The guest agent: the HTTP interface the service calls on the guest's TCP port 103.

    POST /sys/shutdown       body null: answers 200, then stops the guest cleanly and powers it
                             off (/opt/tams/shutdown: the engine, the other programs, swap, the
                             data disk)
    POST /sys/wake           body null: the host woke from sleep; the guest's clock is set from
                             the host's real-time clock device when there is one
    POST /disk/report_stats  body {"hostFsSize": n, "hostFsFree": n, "dataImgSize": n}: the disk
                             space of the host; kept in /run/tams/disk_stats.json

Any other path is 404, any other method 405, a body that is not the JSON the endpoint takes 400.
The same interface is served on the socket device's port 103 where the machine has one: on
AF_VSOCK, or on the virtio-serial port "vsock.103" that stands in for it (one request after the
other on one stream), which is how the service reaches the agent while it has no network.

    python3 agent.py [--address 198.19.248.2] [--port 103] [--shutdown /opt/tams/shutdown]
"""

import argparse
import asyncio
import glob
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tamshttp  # noqa: E402

STATS_FILE = "/run/tams/disk_stats.json"
STATS_KEYS = ("hostFsSize", "hostFsFree", "dataImgSize")
U64_MAX = (1 << 64) - 1


def console(text):
    try:
        with open(os.environ.get("TAMS_CONSOLE", "/dev/console"), "w") as c:
            c.write("tams-guest: agent: %s\n" % text)
    except OSError:
        print(text, flush=True)


def reply(status, obj):
    return status, "application/json", (json.dumps(obj) + "\n").encode()


def error(status, text):
    return status, "text/plain", (text + "\n").encode()


class Agent:
    def __init__(self, shutdown_cmd, stats_file):
        self.shutdown_cmd = shutdown_cmd
        self.stats_file = stats_file
        self.shutting_down = False

    def parse_body(self, req):
        try:
            return True, json.loads(req.body.decode("utf-8")) if req.body.strip() else None
        except (UnicodeDecodeError, ValueError):
            return False, None

    async def handle(self, req):
        path = req.path.split("?", 1)[0]
        routes = {
            "/sys/shutdown": self.shutdown,
            "/sys/wake": self.wake,
            "/disk/report_stats": self.report_stats,
        }
        fn = routes.get(path)
        if fn is None:
            return error(404, "no such endpoint: %s" % path)
        if req.method != "POST":
            return error(405, "%s takes POST" % path)
        ok, body = self.parse_body(req)
        if not ok:
            return error(400, "the body is not JSON")
        return fn(body)

    def shutdown(self, body):
        if body is not None:
            return error(400, "sys/shutdown takes the body null")
        if not self.shutting_down:
            self.shutting_down = True
            console("shutdown requested")
            # The reply goes out first; the stop runs in its own session so that it outlives
            # whatever it stops.
            loop = asyncio.get_running_loop()
            loop.call_later(0.2, lambda: subprocess.Popen(
                [self.shutdown_cmd], stdin=subprocess.DEVNULL, start_new_session=True))
        return reply(200, {})

    def wake(self, body):
        if body is not None:
            return error(400, "sys/wake takes the body null")
        console("wake")
        if os.path.exists("/dev/rtc0"):
            subprocess.run(["busybox", "hwclock", "-s", "-u"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return reply(200, {})

    def report_stats(self, body):
        if not isinstance(body, dict):
            return error(400, "disk/report_stats takes an object")
        stats = {}
        for k in STATS_KEYS:
            v = body.get(k)
            if type(v) is not int or v < 0 or v > U64_MAX:
                return error(400, "%s: not an unsigned 64-bit number" % k)
            stats[k] = v
        stats["time"] = int(time.time())
        tmp = self.stats_file + ".tmp"
        try:
            os.makedirs(os.path.dirname(self.stats_file), exist_ok=True)
            with open(tmp, "w") as f:
                json.dump(stats, f)
            os.replace(tmp, self.stats_file)
        except OSError as e:
            return error(500, "store stats: %s" % e)
        console("disk stats host %d/%d MiB free, data image %d MiB" % (
            stats["hostFsFree"] >> 20, stats["hostFsSize"] >> 20, stats["dataImgSize"] >> 20))
        return reply(200, {})


class _PortWriter:
    """The writer half of a virtio-serial port, for tamshttp.serve_stream."""

    def __init__(self, fd):
        self.fd = fd

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            view = view[n:]

    async def drain(self):
        pass

    def close(self):
        pass


def find_port(name):
    for d in glob.glob("/sys/class/virtio-ports/*"):
        try:
            with open(os.path.join(d, "name")) as f:
                if f.read().strip() == name:
                    return "/dev/" + os.path.basename(d)
        except OSError:
            pass
    return None


async def serve_port(dev, handle):
    """Serves HTTP requests arriving one after another on a virtio-serial port. The port stays
    open for the guest's whole life: closing it between host connections would drop a request
    that arrives meanwhile. While no host is connected a read returns nothing at once."""
    loop = asyncio.get_running_loop()
    fd = os.open(dev, os.O_RDWR | os.O_NOCTTY)
    box = [asyncio.StreamReader(limit=tamshttp.MAX_HEAD + 1, loop=loop)]

    def pump():
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if not data:
                time.sleep(0.1)
                continue
            loop.call_soon_threadsafe(box[0].feed_data, data)

    threading.Thread(target=pump, name="port " + dev, daemon=True).start()
    writer = _PortWriter(fd)
    while True:
        if await tamshttp.serve_stream(box[0], writer, handle, always_close=True):
            # What a refused request left behind belongs to no request: go on with a clean
            # buffer.
            box[0] = asyncio.StreamReader(limit=tamshttp.MAX_HEAD + 1, loop=loop)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default=None, help="listen address (default: all)")
    ap.add_argument("--port", type=int, default=103)
    ap.add_argument("--shutdown", default="/opt/tams/shutdown")
    ap.add_argument("--stats-file", default=STATS_FILE)
    ap.add_argument("--no-socket-device", action="store_true")
    args = ap.parse_args()
    agent = Agent(args.shutdown, args.stats_file)
    servers = [await tamshttp.serve_tcp(args.address, args.port, agent.handle)]
    where = ["tcp %s:%d" % (args.address or "*", args.port)]
    if not args.no_socket_device:
        if hasattr(socket, "AF_VSOCK") and os.path.exists("/dev/vsock"):
            try:
                s = socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
                s.bind((socket.VMADDR_CID_ANY, args.port))
                s.listen(16)
                servers.append(await tamshttp.serve_socket(s, agent.handle))
                where.append("vsock %d" % args.port)
            except OSError as e:
                console("vsock port %d: %s" % (args.port, e))
        dev = find_port("vsock.%d" % args.port)
        if dev:
            asyncio.ensure_future(serve_port(dev, agent.handle))
            where.append("port vsock.%d (%s)" % (args.port, dev))
    console("listening on " + ", ".join(where))
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
