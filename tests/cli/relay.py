"""A stand-in for the relay service on loopback, for tests and the demo.

It records every request (method, path, headers, raw body) and answers each
one with the next scripted reply, or with 202 and a small JSON body when
nothing is scripted. Run as a program it serves until stopped or until its
time runs out.
"""

import argparse
import hashlib
import http.server
import socket
import sys
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Reply:
    status: int = 202
    body: bytes = b'{"status":"queued"}'
    headers: dict = field(default_factory=dict)
    delay: float = 0.0  # seconds before the status line
    stall: float = 0.0  # seconds after the headers and `partial` bytes
    partial: bytes | None = None  # send only these body bytes, then close
    endless: bool = False  # stream the body without end (until the peer goes)
    reset: bool = False  # close at once without answering
    reset_after: int | None = None  # read only this many body bytes, then reset
    digest: bool = False  # record the body's length and SHA-256, not its bytes
    on_request: object = None  # called with no arguments once the request is read


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict
    body: bytes
    host: str
    length: int = 0  # body bytes received
    sha256: str = ""  # of the body, for a Reply with digest


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self, length, reply):
        if reply.reset_after is not None:
            length = min(length, reply.reset_after)
        if not reply.digest:
            body = self.rfile.read(length) if length else b""
            return body, len(body), ""
        hashed, received = hashlib.sha256(), 0
        while received < length:
            chunk = self.rfile.read(min(length - received, 1 << 20))
            if not chunk:
                break
            hashed.update(chunk)
            received += len(chunk)
        return b"", received, hashed.hexdigest()

    def _serve(self):
        relay = self.server.relay
        reply = relay.next_reply()
        body, received, sha256 = self._read_body(int(self.headers.get("Content-Length") or 0),
                                                 reply)
        relay.requests.append(
            Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                     body, self.headers.get("Host", ""), received, sha256))
        if reply.on_request is not None:
            reply.on_request()
        if reply.reset or reply.reset_after is not None:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            return
        time.sleep(reply.delay)
        self.send_response(reply.status)
        headers = {"Content-Type": "application/json", **reply.headers}
        if reply.endless:
            headers.pop("Content-Length", None)
        elif "Content-Length" not in headers:
            headers["Content-Length"] = str(len(reply.body))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        try:
            if reply.endless:
                chunk = b"x" * 65536
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    self.wfile.write(chunk)
            elif reply.partial is not None:
                self.wfile.write(reply.partial)
                self.wfile.flush()
                time.sleep(reply.stall)
                self.close_connection = True
            else:
                self.wfile.write(reply.body)
        except OSError:
            self.close_connection = True

    do_POST = do_GET = do_PUT = _serve


class Relay:
    """A relay stand-in on 127.0.0.1 (optionally TLS) in a thread of its own."""

    def __init__(self, tls_context=None, host="127.0.0.1", port=0):
        self.requests = []
        self.replies = []
        self._lock = threading.Lock()
        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.server.relay = self
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls_context else "http"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}"

    def script(self, *replies):
        with self._lock:
            self.replies.extend(replies)

    def next_reply(self):
        with self._lock:
            return self.replies.pop(0) if self.replies else Reply()

    def reset(self):
        with self._lock:
            self.requests.clear()
            self.replies.clear()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relay_fixtures(name, make=lambda request: Relay(), scope="session"):
    """Two pytest fixtures for one stand-in: "_NAME", made by `make(request)`
    once per `scope` and stopped at its end, and NAME, the same stand-in with
    no requests or scripted replies left from other tests. Assign both to
    module names in a conftest or test module."""
    import pytest

    @pytest.fixture(scope=scope, name="_" + name)
    def kept(request):
        relay = make(request)
        yield relay
        relay.stop()

    @pytest.fixture(name=name)
    def fresh(request):
        relay = request.getfixturevalue("_" + name)
        relay.reset()
        yield relay
        relay.reset()

    return kept, fresh


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port-file", help="write the chosen port here")
    parser.add_argument("--seconds", type=float, default=60, help="stop after this long")
    args = parser.parse_args()
    relay = Relay()
    print(f"relay stand-in listening on {relay.url()}", file=sys.stderr)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(relay.port))
    deadline = time.monotonic() + args.seconds
    seen = 0
    try:
        while time.monotonic() < deadline:
            time.sleep(0.05)
            for r in relay.requests[seen:]:
                print(f"relay stand-in got {r.method} {r.path} "
                      f"Content-Type={r.headers.get('content-type')} body={r.body.decode(errors='replace')}",
                      file=sys.stderr)
            seen = len(relay.requests)
    except KeyboardInterrupt:
        pass
    relay.stop()


if __name__ == "__main__":
    main()
