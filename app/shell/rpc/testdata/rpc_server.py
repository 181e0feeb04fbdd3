"""A JSON-RPC peer over HTTP on a unix socket, built on Python's http.server, whose answer is
chosen by the request's method name. Every request body is appended, one per line, to the file
named by --log.

    rpc_server.py --socket PATH --log FILE [--delay SECONDS] [--answers FILE]

Methods (the answer's id is the request's unless said otherwise):
  echo        result {"body": the request body, "host", "ctype", "accept", "agent": headers}
  result      result is the JSON text in params.json
  null        {"jsonrpc":"2.0","id":5,"result":null}
  absent      no result member at all
  foreignid   id 777, result true
  both        a result and an error member (-32000 "boom")
  error       error member with params.code and params.message (and params.data when given)
  idnull      id null with an error member
  nojsonrpc   no jsonrpc member
  notjson     the body "hello"
  status      HTTP status params.code with a short body (none for 204)
  big         a body of exactly params.size bytes (valid JSON padded with blanks); chunked
              without a length when params.chunked is true
  close       the connection closed without an answer
  closemid    a head announcing 100 bytes, 10 of them, then the connection closed
Any other method: the result that the JSON object in --answers holds under its name (null
included), else the error -32601 "method not found".
"""

import argparse
import json
import os
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    log_path = None
    answers = {}
    log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def address_string(self):
        return "unix"

    def send_json(self, obj, status=200):
        data = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with Server.log_lock:
            with open(self.server.log_path, "ab") as f:
                f.write(body + b"\n")
        try:
            req = json.loads(body)
        except ValueError:
            self.send_json({"jsonrpc": "2.0", "id": 0, "error": {"code": -32700, "message": "parse"}})
            return
        rid = req.get("id")
        method = req.get("method")
        params = req.get("params") or {}
        ok = lambda result: {"jsonrpc": "2.0", "id": rid, "result": result}
        if method == "echo":
            self.send_json(ok({"body": body.decode(), "host": self.headers.get("Host"),
                               "ctype": self.headers.get("Content-Type"),
                               "accept": self.headers.get("Accept"),
                               "agent": self.headers.get("User-Agent")}))
        elif method == "result":
            self.send_json(ok(json.loads(params["json"])))
        elif method == "null":
            self.send_json({"jsonrpc": "2.0", "id": 5, "result": None})
        elif method == "absent":
            self.send_json({"jsonrpc": "2.0", "id": rid})
        elif method == "foreignid":
            self.send_json({"jsonrpc": "2.0", "id": 777, "result": True})
        elif method == "both":
            self.send_json({"jsonrpc": "2.0", "id": rid, "result": True,
                            "error": {"code": -32000, "message": "boom"}})
        elif method == "error":
            err = {"code": params["code"], "message": params["message"]}
            if "data" in params:
                err["data"] = params["data"]
            self.send_json({"jsonrpc": "2.0", "id": rid, "error": err})
        elif method == "idnull":
            self.send_json({"jsonrpc": "2.0", "id": None,
                            "error": {"code": -32600, "message": "bad"}})
        elif method == "nojsonrpc":
            self.send_json({"id": rid, "result": True})
        elif method == "notjson":
            self.send_json(b"hello")
        elif method == "status":
            code = params["code"]
            self.send_response(code)
            if code == 204:
                self.end_headers()
            else:
                data = json.dumps(ok(True)).encode()
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
        elif method == "big":
            head = json.dumps(ok(True)).encode()
            data = head + b" " * (params["size"] - len(head))
            if params.get("chunked"):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(data), 65536):
                    part = data[i:i + 65536]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_json(data)
        elif method == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif method == "closemid":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"jsonrpc"')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif method in self.server.answers:
            self.send_json(ok(self.server.answers[method]))
        else:
            self.send_json({"jsonrpc": "2.0", "id": rid,
                            "error": {"code": -32601, "message": "method not found"}})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--answers")
    a = p.parse_args()
    if a.answers:
        with open(a.answers) as f:
            Server.answers = json.load(f)
    if a.delay:
        time.sleep(a.delay)
    Server.log_path = a.log
    srv = Server(a.socket, Handler)
    try:
        srv.serve_forever()
    finally:
        os.unlink(a.socket)


if __name__ == "__main__":
    sys.exit(main())
