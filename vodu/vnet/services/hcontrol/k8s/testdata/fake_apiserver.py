#!/usr/bin/env python3
"""A small stand-in for the guest cluster's API server, for the tests of the relay's client and
for kubectl.

  fake_apiserver.py CERT_DIR [TOKEN [API_ADDRESS [CONTROL_ADDRESS]]]

Serves HTTPS on API_ADDRESS (default 127.0.0.1:0, a free port) with CERT_DIR/srv.pem and srv.key. A request is let in
when it presents a client certificate signed by CERT_DIR/ca.pem, or the bearer TOKEN; anything
else gets 401. It answers discovery (/api, /apis, /api/v1), lists and watches of pods and
services across all namespaces (watch=true streams JSON lines, resourceVersion, 410 for a
version older than the last compaction), namespaced lists, a pod by namespace and name, its log
(/api/v1/namespaces/NS/pods/NAME/log: the lines at and after `sinceTime`, RFC 3339; with
follow=true the new lines too until the control port ends the streams), and deletes by namespace
and name.

A second, plain HTTP listener on CONTROL_ADDRESS (default 127.0.0.1:0) is the test's control
port:
  POST /objects/pods     body: an object   add or replace it (an ADDED or MODIFIED event)
  DELETE /objects/pods/NS/NAME             remove it (a DELETED event)
  POST /raw/pods         body: any bytes    an ADDED event whose object is these bytes as they
                                            are, sent to watchers only (never listed)
  POST /compact                            forget the event history and end every watch, so
                                           that watchers resuming from an older version get 410
  POST /logs/NS/NAME     body: lines       appends them to the pod's log; a line that begins
                                            with an RFC 3339 time and a space has that time,
                                            any other the time it came
  POST /logs-end                           ends every log stream that follows
  GET /stats                               {"lists": {...}, "watches": N, "events_sent": N,
                                            "requests": [...], "logs": [{"pod": "NS/NAME",
                                            "query": {...}}, ...]}
The first line on standard output is "PORT CONTROL_PORT PID".
"""
import datetime
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import uuid

CERT_DIR = sys.argv[1]
TOKEN = sys.argv[2] if len(sys.argv) > 2 else ""
API_ADDRESS = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1:0"
CONTROL_ADDRESS = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1:0"


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)

lock = threading.Condition()
version = 100
objects = {"pods": {}, "services": {}}   # kind -> "ns/name" -> object
history = []                             # (version, kind, type, object)
oldest = version                         # the oldest version a watch may resume from
generation = 0                           # bumped by /compact; ends running watches
stats = {"lists": {"pods": 0, "services": 0}, "watches": 0, "events_sent": 0, "requests": [],
         "logs": []}
logs = {}                                # "ns/name" -> [(time, text)], in order of arrival
log_generation = 0                       # bumped by /logs-end; ends following log streams
MAX_LOG_LINES = 100000


def parse_time(text):
    """An RFC 3339 time (fractions and offsets allowed), or None."""
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def meta(obj):
    return obj.setdefault("metadata", {})


def key(obj):
    m = meta(obj)
    return m.get("namespace", "") + "/" + m.get("name", "")


def server_fields(kind, obj):
    """What a real API server sets on an object it stores and the client left out: uid and
    creation time, and a pod's or a service's status."""
    m = meta(obj)
    m.setdefault("uid", str(uuid.uuid4()))
    m.setdefault("creationTimestamp", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    if kind == "pods":
        obj.setdefault("status", {"phase": "Pending"})
    elif kind == "services":
        obj.setdefault("status", {"loadBalancer": {}})


def change(kind, typ, obj):
    global version
    with lock:
        version += 1
        meta(obj)["resourceVersion"] = str(version)
        if typ != "DELETED":
            server_fields(kind, obj)
        if typ == "DELETED":
            objects[kind].pop(key(obj), None)
        else:
            objects[kind][key(obj)] = obj
        history.append((version, kind, typ, json.loads(json.dumps(obj))))
        lock.notify_all()


def seed():
    change("pods", "ADDED", {"metadata": {"name": "web-1", "namespace": "default", "uid": "u1"},
                             "spec": {"containers": [{"name": "web", "image": "nginx"}]},
                             "status": {"phase": "Running"}})
    change("services", "ADDED", {"metadata": {"name": "kubernetes", "namespace": "default"},
                                 "spec": {"type": "ClusterIP", "clusterIP": "10.43.0.1"}})


def status(code, reason, message):
    return {"kind": "Status", "apiVersion": "v1", "status": "Failure", "message": message,
            "reason": reason, "code": code}


RESOURCES = {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "v1", "resources": [
    {"name": "pods", "singularName": "pod", "namespaced": True, "kind": "Pod",
     "verbs": ["get", "list", "watch", "delete"], "shortNames": ["po"]},
    {"name": "services", "singularName": "service", "namespaced": True, "kind": "Service",
     "verbs": ["get", "list", "watch", "delete"], "shortNames": ["svc"]},
    {"name": "namespaces", "singularName": "namespace", "namespaced": False, "kind": "Namespace",
     "verbs": ["get", "list"], "shortNames": ["ns"]},
]}
LIST_KINDS = {"pods": "PodList", "services": "ServiceList"}


class Api(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        if self.connection.getpeercert():
            return "cert"
        auth = self.headers.get("Authorization", "")
        if TOKEN and auth == "Bearer " + TOKEN:
            return "token"
        return ""

    def route(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        how = self.authorized()
        with lock:
            stats["requests"].append({"method": method, "path": url.path, "auth": how,
                                      "host": self.headers.get("Host", "")})
        if not how:
            return self.send_json(401, status(401, "Unauthorized", "Unauthorized"))
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        if method == "GET" and parts == ["api"]:
            return self.send_json(200, {"kind": "APIVersions", "versions": ["v1"],
                                        "serverAddressByClientCIDRs": [
                                            {"clientCIDR": "0.0.0.0/0",
                                             "serverAddress": "127.0.0.1:6443"}]})
        if method == "GET" and parts == ["apis"]:
            return self.send_json(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": []})
        if method == "GET" and parts == ["api", "v1"]:
            return self.send_json(200, RESOURCES)
        if method == "GET" and len(parts) == 3 and parts[:2] == ["api", "v1"] and parts[2] in objects:
            return self.list_or_watch(parts[2], None, query)
        if (method == "GET" and len(parts) == 5 and parts[:3] == ["api", "v1", "namespaces"]
                and parts[4] in objects):
            return self.list_or_watch(parts[4], parts[3], query)
        if (method == "GET" and len(parts) == 6 and parts[:3] == ["api", "v1", "namespaces"]
                and parts[4] in objects):
            with lock:
                obj = objects[parts[4]].get(parts[3] + "/" + parts[5])
            if obj is None:
                return self.send_json(404, status(404, "NotFound",
                                                  '%s "%s" not found' % (parts[4], parts[5])))
            return self.send_json(200, dict(obj, kind=LIST_KINDS[parts[4]][:-4], apiVersion="v1"))
        if (method == "GET" and len(parts) == 7 and parts[:3] == ["api", "v1", "namespaces"]
                and parts[4] == "pods" and parts[6] == "log"):
            return self.pod_log(parts[3] + "/" + parts[5], query)
        if (method == "DELETE" and len(parts) == 6 and parts[:3] == ["api", "v1", "namespaces"]
                and parts[4] in objects):
            kind, k = parts[4], parts[3] + "/" + parts[5]
            with lock:
                obj = objects[kind].get(k)
            if obj is None:
                return self.send_json(404, status(404, "NotFound",
                                                  '%s "%s" not found' % (kind, parts[5])))
            change(kind, "DELETED", json.loads(json.dumps(obj)))
            return self.send_json(200, obj)
        return self.send_json(404, status(404, "NotFound", "the server could not find the "
                                          "requested resource"))

    def list_or_watch(self, kind, ns, query):
        if query.get("watch", [""])[0] in ("true", "1"):
            return self.watch(kind, ns, query)
        with lock:
            stats["lists"][kind] += 1
            items = [o for k, o in sorted(objects[kind].items())
                     if ns is None or k.startswith(ns + "/")]
            body = {"kind": LIST_KINDS[kind], "apiVersion": "v1",
                    "metadata": {"resourceVersion": str(version)}, "items": items}
        self.send_json(200, body)

    def pod_log(self, pod, query):
        with lock:
            stats["logs"].append({"pod": pod, "query": {k: v[0] for k, v in query.items()}})
            known = pod in objects["pods"]
        if not known:
            name = pod.split("/", 1)[1]
            return self.send_json(404, status(404, "NotFound", 'pods "%s" not found' % name))
        since = None
        if "sinceTime" in query:
            since = parse_time(query["sinceTime"][0])
            if since is None:
                return self.send_json(400, status(400, "BadRequest", "invalid sinceTime"))
        follow = query.get("follow", [""])[0] in ("true", "1")
        stamps = query.get("timestamps", [""])[0] in ("true", "1")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        sent = 0
        with lock:
            gen = log_generation
        try:
            while True:
                with lock:
                    lines = logs.get(pod, [])[sent:]
                    sent += len(lines)
                    if not lines and follow and log_generation == gen:
                        lock.wait(0.2)
                        continue
                out = b""
                for t, text in lines:
                    if since is None or t >= since:
                        prefix = t.strftime("%Y-%m-%dT%H:%M:%S.%fZ ") if stamps else ""
                        out += (prefix + text + "\n").encode()
                if out:
                    self.chunk(out)
                with lock:
                    if not follow or log_generation != gen:
                        break
            self.chunk(b"")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def watch(self, kind, ns, query):
        since = int(query.get("resourceVersion", ["0"])[0] or "0")
        timeout = float(query.get("timeoutSeconds", ["30"])[0])
        with lock:
            gen = generation
            stats["watches"] += 1
            too_old = since < oldest
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            if too_old:
                self.chunk(json.dumps({"type": "ERROR", "object": status(
                    410, "Expired", "too old resource version: %d (%d)" % (since, oldest))}).encode()
                    + b"\n")
                return self.chunk(b"")
            end = time.time() + timeout
            while True:
                with lock:
                    pending = [h for h in history if h[0] > since and h[1] == kind
                               and (ns is None or isinstance(h[3], bytes)
                                    or key(h[3]).startswith(ns + "/"))]
                    if not pending and generation == gen and time.time() < end:
                        lock.wait(min(0.2, max(0.0, end - time.time())))
                        continue
                for v, _, typ, obj in pending:
                    since = v
                    if isinstance(obj, bytes):
                        self.chunk(b'{"type":"' + typ.encode() + b'","object":' + obj + b'}\n')
                    else:
                        self.chunk(json.dumps({"type": typ, "object": obj}).encode() + b"\n")
                    with lock:
                        stats["events_sent"] += 1
                with lock:
                    if generation != gen or time.time() >= end:
                        break
            self.chunk(b"")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def do_GET(self):
        self.route("GET")

    def do_DELETE(self):
        self.route("DELETE")


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        global oldest, generation, version, log_generation
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        parts = [urllib.parse.unquote(p) for p in self.path.split("/") if p]
        if parts[:1] == ["logs"] and len(parts) == 3:
            added = []
            for line in body.decode("utf-8", "replace").splitlines():
                stamp, _, rest = line.partition(" ")
                t = parse_time(stamp) if rest else None
                if t is not None and t.tzinfo is None:
                    t = None
                added.append((t, rest) if t is not None else (now(), line))
            with lock:
                lines = logs.setdefault(parts[1] + "/" + parts[2], [])
                lines.extend(added[:max(0, MAX_LOG_LINES - len(lines))])
                lock.notify_all()
            return self.reply({"lines": len(lines)})
        if parts == ["logs-end"]:
            with lock:
                log_generation += 1
                lock.notify_all()
            return self.reply({"generation": log_generation})
        if parts[:1] == ["objects"] and len(parts) == 2:
            obj = json.loads(body)
            with lock:
                typ = "MODIFIED" if key(obj) in objects[parts[1]] else "ADDED"
            change(parts[1], typ, obj)
            return self.reply({"version": version})
        if parts[:1] == ["raw"] and len(parts) == 2:
            with lock:
                version += 1
                history.append((version, parts[1], "ADDED", body))
                lock.notify_all()
            return self.reply({"version": version})
        if parts == ["compact"]:
            with lock:
                history.clear()
                oldest = version + 1
                generation += 1
                lock.notify_all()
            return self.reply({"oldest": oldest})
        self.send_error(404)

    def do_DELETE(self):
        parts = [urllib.parse.unquote(p) for p in self.path.split("/") if p]
        if parts[:1] == ["objects"] and len(parts) == 4:
            with lock:
                obj = objects[parts[1]].get(parts[2] + "/" + parts[3])
            if obj is not None:
                change(parts[1], "DELETED", json.loads(json.dumps(obj)))
            return self.reply({"deleted": obj is not None})
        self.send_error(404)

    def do_GET(self):
        with lock:
            return self.reply(stats)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT_DIR + "/srv.pem", CERT_DIR + "/srv.key")
    ctx.load_verify_locations(CERT_DIR + "/ca.pem")
    ctx.verify_mode = ssl.CERT_OPTIONAL
    seed()
    api = Server(host_port(API_ADDRESS), Api)
    api.socket = ctx.wrap_socket(api.socket, server_side=True)
    control = Server(host_port(CONTROL_ADDRESS), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(api.server_address[1], control.server_address[1], os.getpid(), flush=True)
    api.serve_forever()


main()
