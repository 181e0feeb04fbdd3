"""The guest's socket port 2049 to its NFS server: every connection the host makes to that port
(AF_VSOCK, or the virtio-serial port "vsock.2049" that stands in for it) is joined to a TCP
connection to the kernel's NFS server on 127.0.0.1:2049.

It runs in the network namespace of the NFS server (vinit's "tamsnfs", which has only its
loopback): nothing on the guest's own networks, containers with the host's network included,
can reach the server; only the host, through this port.

On the virtio-serial port there is one stream at a time: the host's connection starts when data
arrives and ends when a read returns nothing (the host closed its side); the TCP connection then
goes too, so the next host connection starts on a fresh one. When the server closes an idle
connection, the next data opens another (it starts a new request).

    python3 nfsrelay.py [--port 2049] [--to 127.0.0.1:2049]
"""

import argparse
import glob
import os
import socket
import sys
import threading
import time

CHUNK = 1 << 17
READY = "/run/tams/nfsrelay.ready"  # written once the port is held: the host may be told
MAX_VSOCK_CONNECTIONS = 64


def console(text):
    try:
        with open(os.environ.get("TAMS_CONSOLE", "/dev/console"), "w") as c:
            c.write("tams-guest: nfs relay: %s\n" % text)
    except OSError:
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


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def pump(src, dst):
    """Copies socket SRC to socket DST until SRC ends, then ends DST's sending side."""
    try:
        while True:
            data = src.recv(CHUNK)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def listen_vsock(port):
    s = socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
    s.bind((socket.VMADDR_CID_ANY, port))
    s.listen(16)
    return s


def serve_vsock(s, to, slots):
    while True:
        conn, _ = s.accept()
        if not slots.acquire(blocking=False):
            conn.close()  # bounded: the host's client opens very few
            continue
        threading.Thread(target=join_vsock, args=(conn, to, slots), daemon=True).start()


def join_vsock(conn, to, slots):
    try:
        with conn, socket.create_connection(to, timeout=10) as server:
            server.settimeout(None)
            back = threading.Thread(target=pump, args=(server, conn), daemon=True)
            back.start()
            pump(conn, server)
            back.join()
    except OSError as e:
        console("vsock connection: %s" % e)
    finally:
        slots.release()


class SerialRelay:
    def __init__(self, dev, to):
        self.fd = os.open(dev, os.O_RDWR | os.O_NOCTTY)
        self.to = to
        self.lock = threading.Lock()
        self.server = None  # the TCP connection of the host's current stream

    def drop(self, server):
        with self.lock:
            if self.server is server:
                self.server = None
        try:
            server.close()
        except OSError:
            pass

    def back(self, server):
        """The server's answers to the host, until the server or the host ends the stream."""
        try:
            while True:
                data = server.recv(CHUNK)
                if not data:
                    break
                write_all(self.fd, data)
        except OSError:
            pass
        self.drop(server)

    def run(self):
        while True:
            try:
                data = os.read(self.fd, CHUNK)
            except OSError:
                data = b""
            if not data:
                # No host on the port: its stream, if one ran, has ended.
                with self.lock:
                    server, self.server = self.server, None
                if server is not None:
                    try:
                        server.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                time.sleep(0.05)
                continue
            with self.lock:
                server = self.server
            if server is None:
                try:
                    server = socket.create_connection(self.to, timeout=10)
                    server.settimeout(None)
                except OSError as e:
                    console("cannot reach the NFS server: %s" % e)
                    continue  # the request is lost; the host's client sends it again
                with self.lock:
                    self.server = server
                threading.Thread(target=self.back, args=(server,), daemon=True).start()
            try:
                server.sendall(data)
            except OSError:
                self.drop(server)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=2049)
    ap.add_argument("--to", default="127.0.0.1:2049")
    args = ap.parse_args()
    host, _, port = args.to.rpartition(":")
    to = (host, int(port))
    where = []
    if hasattr(socket, "AF_VSOCK") and os.path.exists("/dev/vsock"):
        try:
            slots = threading.BoundedSemaphore(MAX_VSOCK_CONNECTIONS)
            threading.Thread(target=serve_vsock, args=(listen_vsock(args.port), to, slots),
                             daemon=True).start()
            where.append("vsock %d" % args.port)
        except OSError as e:
            console("vsock port %d: %s" % (args.port, e))
    dev = find_port("vsock.%d" % args.port)
    relay = SerialRelay(dev, to) if dev else None
    if dev:
        where.append("port vsock.%d (%s)" % (args.port, dev))
    console("%s to %s:%d" % (", ".join(where) or "no socket device port", *to))
    if where:
        with open(READY, "w"):
            pass
    if relay is not None:
        relay.run()
    else:
        threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
