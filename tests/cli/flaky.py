"""Servers that fail the way real ones do, for test_retry.py: each counts the
requests that reached it. All listen on 127.0.0.1 and stop with `stop`.

- ScriptedServer: HTTP/1.1 with keep-alive, doing one scripted thing per
  request (answer, redirect on the same connection, read and close).
- RefusingOrigin: HTTP/2 over TLS that refuses streams (RST_STREAM with
  REFUSED_STREAM, or a GOAWAY that leaves them out) before it answers.
- late_relay: a relay stand-in that starts listening after a delay.
"""

import concurrent.futures
import socketserver
import struct
import threading
import time

from relay import Relay, closed_port

ANSWER = b'{"status":"queued"}'


class LoopbackServer:
    """A threaded TCP server on 127.0.0.1 serving `handler`, stopped by `stop`."""

    def __init__(self, handler):
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def read_request(rfile):
    """(method, path, headers, body) of the next request, or None at the end."""
    line = rfile.readline(65536)
    if not line:
        return None
    method, path, _ = line.decode("latin-1").split(" ", 2)
    headers = {}
    while True:
        header = rfile.readline(65536)
        if header in (b"\r\n", b"\n", b""):
            break
        name, _, value = header.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    body = rfile.read(int(headers.get("content-length", "0")))
    return method, path, headers, body


class ScriptedServer(LoopbackServer):
    """Each request, on whichever connection it comes, takes the next action:
    ("answer", status, extra header lines), ("redirect", status, location) on
    the same kept-alive connection, or ("close",): read the whole request,
    then close without a word. Past the script it answers 202. `requests`
    holds (connection number, method, path, body) per request."""

    def __init__(self, *actions):
        self.actions = list(actions)
        self.requests = []
        self.connections = 0
        server = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                self.connection.settimeout(10)
                server.connections += 1
                number = server.connections
                while True:
                    try:
                        request = read_request(self.rfile)
                    except OSError:
                        return
                    if request is None:
                        return
                    method, path, _, body = request
                    server.requests.append((number, method, path, body))
                    action = server.actions.pop(0) if server.actions else ("answer", 202, "")
                    if action[0] == "close":
                        return
                    if action[0] == "redirect":
                        head = (f"HTTP/1.1 {action[1]} Redirect\r\nLocation: {action[2]}\r\n"
                                "Content-Length: 0\r\n\r\n")
                        self.wfile.write(head.encode())
                        continue
                    body = ANSWER if action[1] == 202 else b"busy"
                    head = (f"HTTP/1.1 {action[1]} Status\r\n{action[2]}"
                            f"Content-Length: {len(body)}\r\n\r\n")
                    self.wfile.write(head.encode() + body)

        LoopbackServer.__init__(self, Handler)
        self.url = f"http://127.0.0.1:{self.port}"

    def posts(self):
        return [r for r in self.requests if r[1] == "POST"]


# HTTP/2 frame types and flags (RFC 9113)
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0, 1, 3, 4, 7
END_STREAM, ACK, END_HEADERS = 1, 1, 4
REFUSED_STREAM = 7


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


class RefusingOrigin(LoopbackServer):
    """An HTTP/2-only origin on TLS (ALPN h2) that refuses the first `refusals`
    requests, each on its connection, with RST_STREAM(REFUSED_STREAM) or, with
    `goaway`, a GOAWAY whose last stream is 0; later ones get 202. `posts`
    counts the requests (HEADERS frames) that reached it."""

    def __init__(self, context, refusals, goaway=False):
        context.set_alpn_protocols(["h2"])
        self.posts = 0
        self.refusals = refusals
        origin = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                sock = self.request
                sock.settimeout(10)
                try:
                    with context.wrap_socket(sock, server_side=True) as tls:
                        origin.serve(tls, goaway)
                except OSError:
                    pass

        LoopbackServer.__init__(self, Handler)
        self.url = f"https://localhost:{self.port}"

    def serve(self, tls, goaway):
        received = b""

        def read(count):
            nonlocal received
            while len(received) < count:
                chunk = tls.recv(65536)
                if not chunk:
                    raise OSError("closed")
                received += chunk
            taken, received = received[:count], received[count:]
            return taken

        read(24)  # the client's preface
        tls.sendall(frame(SETTINGS, 0, 0))
        while True:
            head = read(9)
            length = int.from_bytes(head[:3], "big")
            kind, flags, stream = head[3], head[4], struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
            read(length)
            if kind == SETTINGS and not flags & ACK:
                tls.sendall(frame(SETTINGS, ACK, 0))
            elif kind == HEADERS:
                self.posts += 1
                if self.posts <= self.refusals:
                    if goaway:
                        tls.sendall(frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)))
                    else:
                        tls.sendall(frame(RST_STREAM, 0, stream,
                                          struct.pack(">I", REFUSED_STREAM)))
                else:
                    # ":status: 202", a literal with the static table's name 8
                    tls.sendall(frame(HEADERS, END_HEADERS, stream, b"\x08\x03202") +
                                frame(DATA, END_STREAM, stream, ANSWER))


class Hangup(LoopbackServer):
    """A port that accepts each connection and closes it at once, before a
    TLS handshake can finish; `connections` counts them."""

    def __init__(self):
        hangup = self
        self.connections = 0

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                hangup.connections += 1

        LoopbackServer.__init__(self, Handler)
        self.url = f"https://127.0.0.1:{self.port}"


def late_relay(delay):
    """A port with nothing on it now, and a relay stand-in that starts
    listening there after `delay` seconds: (port, a future of the relay)."""
    port = closed_port()
    started = concurrent.futures.Future()

    def start():
        time.sleep(delay)
        started.set_result(Relay(port=port))

    threading.Thread(target=start, daemon=True).start()
    return port, started
