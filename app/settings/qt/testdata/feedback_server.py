#!/usr/bin/env python3
"""A stand-in for the maker's feedback endpoint: HTTPS on 127.0.0.1 with a test certificate.

  feedback_server.py DIR CERT KEY

Each POST's path and body go to DIR/requests (one JSON line each); the reply's status is the
number in DIR/status, read at each request (200 when absent). The port goes to DIR/port once
the server listens.
"""
import http.server
import json
import os
import ssl
import sys

DIR, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(os.path.join(DIR, "requests"), "a") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        try:
            with open(os.path.join(DIR, "status")) as f:
                code = int(f.read().strip())
        except OSError:
            code = 200
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
srv.serve_forever()
