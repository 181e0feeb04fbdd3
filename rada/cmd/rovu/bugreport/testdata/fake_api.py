#!/usr/bin/env python3
"""A stand-in for the maker's API service and its upload store, on 127.0.0.1.

  fake_api.py DIR MODE

MODE: ok (POST answers the two addresses, PUT answers 200), post403 (POST answers 403 with a
text body), put204 (PUT answers 204), answer (POST answers the bytes of DIR/answer.json read at
each request, "{port}" there replaced by the server's port; PUT answers 200). The port goes to DIR/port once the server listens; the
POST body to DIR/post.json, the PUT's headers to DIR/put_headers.json and its body to
DIR/uploaded.zip. A request in absolute form (through a proxy) is noted in DIR/proxied.
"""
import http.server
import json
import os
import sys

DIR, MODE = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _path(self):
        if self.path.startswith("http://"):
            with open(os.path.join(DIR, "proxied"), "a") as f:
                f.write(self.command + " " + self.path + " auth=" +
                        str("Proxy-Authorization" in self.headers) + "\n")
            return "/" + self.path.split("/", 3)[3]
        return self.path

    def _body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)

    def _answer(self, code, body=b"", ctype="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        path = self._path()
        body = self._body()
        with open(os.path.join(DIR, "post.json"), "wb") as f:
            f.write(body)
        if path != "/api/v1/debug/diag_reports":
            return self._answer(404, b"no such path", "text/plain")
        if MODE == "post403":
            return self._answer(403, b"upload quota exceeded", "text/plain")
        port = self.server.server_address[1]
        if MODE == "answer":
            with open(os.path.join(DIR, "answer.json"), "rb") as f:
                text = f.read().replace(b"{port}", str(port).encode())
            return self._answer(200, text)
        ans = {"upload_url": "http://127.0.0.1:%d/store/report.zip?sig=abc" % port,
               "download_url": "https://reports.example/r/42"}
        self._answer(200, json.dumps(ans).encode())

    def do_PUT(self):
        self._path()
        body = self._body()
        with open(os.path.join(DIR, "put_headers.json"), "w") as f:
            json.dump({"path": self.path, "content_type": self.headers.get("Content-Type"),
                       "content_length": self.headers.get("Content-Length")}, f)
        with open(os.path.join(DIR, "uploaded.zip"), "wb") as f:
            f.write(body)
        self._answer(204 if MODE == "put204" else 200)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
srv.serve_forever()
