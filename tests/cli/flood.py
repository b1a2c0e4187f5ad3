"""An HTTP/2 origin over TLS that floods its client with frames that carry
nothing: PING or SETTINGS frames on the connection, or empty DATA frames on
the answer's stream. It never ends the answer; it stops when the client goes
or its time runs out."""

import select
import socket
import ssl
import struct
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    head = struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream)
    return head + payload


SETTINGS, PING, HEADERS, DATA = 0x4, 0x6, 0x1, 0x0
END_HEADERS = 0x4
STATUS_400 = b"\x8c"  # HPACK: the static table's ":status: 400"

FLOODS = {
    "ping": frame(PING, 0, 0, b"\0" * 8),
    "settings": frame(SETTINGS, 0, 0),
    "empty-data": frame(DATA, 0, 1),
}


class FloodOrigin:
    def __init__(self, cert, key, kind, lifetime=60.0):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["h2"])
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.kind = kind
        self.deadline = time.monotonic() + lifetime
        self.stopped = threading.Event()
        # When the client connected and when it went, by the monotonic clock.
        self.connected = self.gone = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self):
        return f"https://127.0.0.1:{self.port}"

    def stop(self):
        self.stopped.set()
        self.thread.join(10)
        self.listener.close()

    def _serve(self):
        self.listener.settimeout(1)
        while not self.stopped.is_set() and time.monotonic() < self.deadline:
            try:
                raw, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connected = time.monotonic()
            try:
                self._flood(self.context.wrap_socket(raw, server_side=True))
            except (OSError, ssl.SSLError):
                pass
            finally:
                self.gone = time.monotonic()
                raw.close()

    def _flood(self, conn):
        conn.setblocking(False)
        opening = frame(SETTINGS, 0, 0) + frame(SETTINGS, 1, 0)
        if self.kind == "empty-data":
            opening += frame(HEADERS, END_HEADERS, 1, STATUS_400)
        pending = opening
        batch = FLOODS[self.kind] * (16384 // len(FLOODS[self.kind]))
        while not self.stopped.is_set() and time.monotonic() < self.deadline:
            readable, writable, _ = select.select([conn], [conn], [], 0.5)
            if readable:
                try:
                    if not conn.recv(65536):
                        return
                except ssl.SSLWantReadError:
                    pass
            if writable:
                try:
                    sent = conn.send(pending or batch)
                    pending = pending[sent:] if pending else b""
                except ssl.SSLWantWriteError:
                    pass
