"""A small HTTP/1.1 server for the guest programs (asyncio, standard library only).

Each connection carries requests one after another (persistent connections, as the service's
clients keep idle connections for reuse) until the client closes it, asks for
"Connection: close", or stays silent for IDLE_TIMEOUT. A request line with its headers is at most
MAX_HEAD bytes, a body at most MAX_BODY bytes, and chunked bodies are refused: a peer can make a
handler wait or get an error status, but never make this process grow without bound.

    async def handle(req):          # req: Request
        return 200, "application/json", b"{}"
    await tamshttp.serve_tcp("198.19.248.2", 103, handle)
"""

import asyncio

MAX_HEAD = 16 * 1024
MAX_BODY = 1024 * 1024
MAX_CONNECTIONS = 64
IDLE_TIMEOUT = 120.0
READ_TIMEOUT = 30.0

REASONS = {
    200: "OK",
    400: "Bad Request",
    404: "Not Found",
    405: "Method Not Allowed",
    408: "Request Timeout",
    411: "Length Required",
    413: "Payload Too Large",
    431: "Request Header Fields Too Large",
    500: "Internal Server Error",
    501: "Not Implemented",
    503: "Service Unavailable",
}


class Request:
    def __init__(self, method, path, version, headers, body):
        self.method = method
        self.path = path
        self.version = version
        self.headers = headers  # lower-case names
        self.body = body


class _Reject(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


async def read_request(reader, first_timeout):
    """Reads one request; None when the connection ended (or idled out) before one began."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), first_timeout)
    except asyncio.TimeoutError:
        return None
    except asyncio.IncompleteReadError as e:
        if not e.partial.strip():
            return None
        raise _Reject(400, "incomplete request")
    except asyncio.LimitOverrunError:
        raise _Reject(431, "request head too large")
    if len(head) > MAX_HEAD:
        raise _Reject(431, "request head too large")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise _Reject(400, "bad request line")
    method, path, version = parts
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise _Reject(400, "bad header line")
        headers[name.lower()] = value.strip()
    if "transfer-encoding" in headers:
        raise _Reject(501, "transfer encodings are not supported")
    length = headers.get("content-length", "0")
    if not length.isdigit():
        raise _Reject(400, "bad Content-Length")
    length = int(length)
    if length > MAX_BODY:
        raise _Reject(413, "body larger than %d bytes" % MAX_BODY)
    try:
        body = await asyncio.wait_for(reader.readexactly(length), READ_TIMEOUT) if length else b""
    except asyncio.TimeoutError:
        raise _Reject(408, "body not received in time")
    except asyncio.IncompleteReadError:
        raise _Reject(400, "incomplete body")
    return Request(method, path, version, headers, body)


def response(status, ctype, body, close):
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n" % (
        status, REASONS.get(status, "Status"), ctype, len(body))
    if close:
        head += "Connection: close\r\n"
    return head.encode("latin-1") + b"\r\n" + body


async def serve_stream(reader, writer, handle, always_close=False):
    """Serves the requests of one connection (reader, writer: asyncio streams). With always_close
    every reply says "Connection: close" and the function returns after it. Returns True when
    it ended on a request it refused (whatever that left unread is still in the reader)."""
    first = True
    try:
        while True:
            try:
                req = await read_request(reader, IDLE_TIMEOUT if not first else READ_TIMEOUT)
            except _Reject as e:
                writer.write(response(e.status, "text/plain", e.text.encode() + b"\n", True))
                await writer.drain()
                return True
            if req is None:
                return False
            first = False
            close = (always_close or req.headers.get("connection", "").lower() == "close"
                     or req.version == "HTTP/1.0")
            try:
                status, ctype, body = await handle(req)
            except Exception as e:  # a handler's fault answers this request only
                status, ctype, body = 500, "text/plain", ("%s\n" % e).encode()
            writer.write(response(status, ctype, body, close))
            await writer.drain()
            if close:
                return False
    except (ConnectionError, OSError):
        return False
    finally:
        try:
            writer.close()
        except Exception:
            pass


def _limited(handle):
    """A connection callback that serves at most MAX_CONNECTIONS connections at once and closes
    any beyond them at once."""
    active = 0

    async def on_connection(reader, writer):
        nonlocal active
        if active >= MAX_CONNECTIONS:
            writer.close()
            return
        active += 1
        try:
            await serve_stream(reader, writer, handle)
        finally:
            active -= 1

    return on_connection


async def serve_tcp(host, port, handle):
    """Listens on host:port (every address when host is None) and serves every connection."""
    return await asyncio.start_server(_limited(handle), host, port, limit=MAX_HEAD + 1,
                                      reuse_address=True)


async def serve_socket(sock, handle):
    """Serves every connection accepted on a listening socket of any family (vsock)."""
    return await asyncio.start_server(_limited(handle), sock=sock, limit=MAX_HEAD + 1)
