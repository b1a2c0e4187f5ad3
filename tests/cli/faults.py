"""Faults the tool meets on the network, on standard input and in its env
file, as one table that test_faults.py runs; test_secrets.py adds the paths
where the key is most at risk. Both check each case the same way (run_case):
what the tool says, its status and output, that no secret shows in either
stream, and what reached the servers.

Each row builds a Case from a Stage, which hands out the stand-in servers;
every server listens on loopback and is stopped by the fixture that made it.
"""

import hashlib
import json
import random
import re
import socketserver
import threading
from dataclasses import dataclass, field
from typing import Callable

import pytest

from relay import Reply, closed_port

KEY = "sk-KORVENNA-SECRET-123"
PASSWORD = "pa55-W0RD-KORVENNA"  # in a URL's user-info, always masked
LIMIT = 30  # seconds the tool gives one exchange
ANSWER_CAP = 10 << 20  # answer bytes the tool keeps


@dataclass
class Case:
    args: list
    status: int
    stderr: str  # a regular expression over the whole of stderr
    stdout: bytes = b""
    env: dict = field(default_factory=dict)
    input: bytes = b""
    stdin: int | None = None
    reached: Callable[[], None] = lambda: None  # asserts what the servers received


class Stage:
    """What a row may use: the relay stand-ins, the throwaway CA, a working
    directory, and any other fixture by name (made only when a row asks)."""

    def __init__(self, request, relay, tmp_path, pki):
        self.relay, self.tmp_path, self.pki = relay, tmp_path, pki
        self.fixture = request.getfixturevalue

    def send(self, url):
        return ["-key", KEY, "-message", "hi", "-url", url]


def request_failed(url, cause):
    """The diagnostic of a failed exchange; `cause` is a regular expression."""
    return re.escape(f'request: Post "{url}/v1/send": ') + cause + "\n"


def trusting(ca):
    """The end of a certificate failure's cause that names the trust store."""
    return re.escape(f" (trust store: SSL_CERT_FILE {ca})")


def through(proxy):
    """The end of a cause that names the proxy the hop went through."""
    return re.escape(f' (through proxy "{proxy}")')


def delivered(relay, body=b'{"message":"hi"}'):
    """Checks that the relay got exactly one request, with the key and `body`."""

    def check():
        [req] = relay.requests
        assert (req.method, req.path, req.body) == ("POST", "/v1/send", body)
        assert req.headers["authorization"] == f"Bearer {KEY}"

    return check


def nothing_reached(*servers):
    def check():
        for server in servers:
            assert server.requests == []

    return check


# --- stand-ins beyond the relay ---------------------------------------------

class RefusingProxy:
    """A forward proxy that turns every request down with 403, CONNECT
    included, and records the head of each request it got."""

    def __init__(self):
        heads = self.heads = []

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                self.connection.settimeout(10)
                head = b""
                while not head.endswith(b"\r\n\r\n"):
                    line = self.rfile.readline(65536)
                    if not line:
                        break
                    head += line
                heads.append(head)
                self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# --- the faults -------------------------------------------------------------

def refused(s):
    port = closed_port()
    url = f"http://127.0.0.1:{port}"
    return Case(s.send(url), 1, request_failed(
        url, rf"Failed to connect to 127\.0\.0\.1 port {port} after \d+ ms: "
             r"Couldn't connect to server"))


def unresolvable(s):
    # The only name lookup off loopback in the suite: once, never in a loop.
    url = "http://korvenna-fault.invalid"
    return Case(s.send(url), 1, request_failed(url, r"Could not resolve host: "
                                                    r"korvenna-fault\.invalid"))


def silent(s):
    s.relay.script(Reply(delay=LIMIT + 10))
    return Case(s.send(s.relay.url()), 1, request_failed(
        s.relay.url(), r"Operation timed out after \d+ milliseconds with 0 bytes "
                       r"received"), reached=delivered(s.relay))


def closes_unanswered(s):
    s.relay.script(Reply(reset=True))
    return Case(s.send(s.relay.url()), 1, request_failed(
        s.relay.url(), r"(Empty reply from server|Recv failure: Connection reset by peer)"),
        reached=delivered(s.relay))


def reset_while_sending(s):
    message = b"m" * (32 << 20)
    s.relay.script(Reply(reset_after=1 << 16))

    def reached():
        [req] = s.relay.requests
        assert req.length == 1 << 16
        assert int(req.headers["content-length"]) == len(message) + len(b'{"message":""}')

    return Case(["-key", KEY, "-message", "-", "-url", s.relay.url()], 1, request_failed(
        s.relay.url(), r"(Send|Recv) failure: (Connection reset by peer|Broken pipe)"),
        input=message, reached=reached)


def stalled_body(s):
    s.relay.script(Reply(202, b'{"id":"m-1","state":"queued"}', partial=b'{"id":"m-1",',
                         stall=LIMIT + 10))
    return Case(s.send(s.relay.url()), 0, "", b'{"id":"m-1",\n', reached=delivered(s.relay))


def cut_body(s):
    s.relay.script(Reply(202, b'{"id":"m-1","state":"queued"}', partial=b'{"id":"m-1",'))
    return Case(s.send(s.relay.url()), 0, "", b'{"id":"m-1",\n', reached=delivered(s.relay))


def cut_error_body(s):
    s.relay.script(Reply(503, b"service unavailable, try later", partial=b" service "))
    return Case(s.send(s.relay.url()), 1, "error 503: service\n", reached=delivered(s.relay))


def endless_body(s):
    s.relay.script(Reply(202, endless=True))
    return Case(s.send(s.relay.url()), 0, "", b"x" * ANSWER_CAP + b"\n",
                reached=delivered(s.relay))


def untrusted(s):
    tls = s.fixture("tls_relay")
    url = tls.url("localhost")
    return Case(s.send(url), 1, request_failed(
        url, r"SSL certificate problem: unable to get local issuer certificate "
             r"\(trust store: system \S+ /etc/\S+\)"),
        reached=nothing_reached(tls))


def expired(s):
    tls = s.fixture("expired_relay")
    url = tls.url("localhost")
    return Case(s.send(url), 1, request_failed(url, r"SSL certificate problem: certificate has "
                                                    r"expired" + trusting(s.pki.ca)),
                env={"SSL_CERT_FILE": str(s.pki.ca)}, reached=nothing_reached(tls))


def wrong_host(s):
    tls = s.fixture("elsewhere_relay")
    url = tls.url("localhost")
    return Case(s.send(url), 1, request_failed(
        url, r"SSL: no alternative certificate subject name matches target host name "
             r"'localhost'" + trusting(s.pki.ca)),
        env={"SSL_CERT_FILE": str(s.pki.ca)}, reached=nothing_reached(tls))


def proxy_refuses_connect(s):
    # Loopback never goes through a proxy; the proxy is asked for a name it
    # would resolve itself, so nothing here looks the name up.
    proxy = s.fixture("fresh_refusing_proxy")
    url = "https://relay.invalid:8443"

    def reached():
        [head] = proxy.heads
        assert head.startswith(b"CONNECT relay.invalid:8443 HTTP/1.1\r\n")
        assert KEY.encode() not in head and b"authorization" not in head.lower()

    return Case(s.send(url), 1, request_failed(
        url, r"CONNECT tunnel failed, response 403" + through(proxy.url)),
        env={"HTTPS_PROXY": proxy.url, "SSL_CERT_FILE": str(s.pki.ca)}, reached=reached)


def unreadable_stdin(s):
    return Case(["-key", KEY, "-message", "-", "-url", s.relay.url()], 1,
                "read stdin: Is a directory\n", stdin=s.fixture("directory_fd"),
                reached=nothing_reached(s.relay))


def env_file(s, contents):
    (s.tmp_path / ".env").write_bytes(b"MIRDAX_KEY=" + KEY.encode() + b"\n" + contents +
                                      b"\nMIRDAX_MESSAGE=hi\n")
    return ["-url", s.relay.url()]


def env_file_nul_bytes(s):
    # A pair the environment cannot hold is skipped; the lines around it count.
    args = env_file(s, b"MIRDAX_SERVICE=ops\0evil\nMIRDAX_SUBJECT\0X=s\nMIRDAX_FORMAT=\0\n"
                       b"MIRDAX_DESTINATION=\"d\"\0")
    return Case(args, 0, "", b'{"status":"queued"}\n', reached=delivered(s.relay))


def env_file_binary_noise(s):
    noise = random.Random(7).randbytes(1 << 16).replace(b"MIRDAX", b"mirdax")
    return Case(env_file(s, noise), 0, "", b'{"status":"queued"}\n', reached=delivered(s.relay))


def env_file_overlong_line(s):
    args = env_file(s, b"MIRDAX_SUBJECT=" + b"s" * (1 << 20))
    return Case(args, 1, re.escape('load ".env": read .env: line 2 is longer than 65535 bytes\n'),
                reached=nothing_reached(s.relay))


def huge_message(s):
    # 256 MiB through a pipe, with characters that are escaped on the way;
    # the relay keeps only the body's length and hash.
    text = "The quick brown fox jumps over the lazy dog. " * 20
    text = text + 'then "quotes", <tags> & ünïcödé € \\ \t\x01\n ' + text
    encoded = json.dumps(text, ensure_ascii=False)[1:-1]
    encoded = encoded.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    block, encoded = text.encode(), encoded.encode()
    count, rest = divmod(256 << 20, len(block))
    message = block * count + b"." * rest
    expected = hashlib.sha256(b'{"message":"')
    run = encoded * 1024
    for _ in range(count // 1024):
        expected.update(run)
    expected.update(encoded * (count % 1024) + b"." * rest + b'"}')
    length = len(b'{"message":""}') + len(encoded) * count + rest
    s.relay.script(Reply(202, b"ok", digest=True))

    def reached():
        [req] = s.relay.requests
        assert int(req.headers["content-length"]) == req.length == length
        assert req.sha256 == expected.hexdigest()

    return Case(["-key", KEY, "-message", "-", "-url", s.relay.url()], 0, "", b"ok\n",
                input=message, reached=reached)


slow = pytest.mark.slow
# row builder, marks
FAILURES = [
    (refused, ()),
    (unresolvable, ()),
    (silent, (slow,)),
    (closes_unanswered, ()),
    (reset_while_sending, ()),
    (cut_error_body, ()),
    (untrusted, ()),
    (expired, ()),
    (wrong_host, ()),
    (proxy_refuses_connect, ()),
    (unreadable_stdin, ()),
    (env_file_overlong_line, ()),
]
DELIVERIES = [
    (stalled_body, (slow,)),
    (cut_body, ()),
    (endless_body, ()),
    (env_file_nul_bytes, ()),
    (env_file_binary_noise, ()),
    (huge_message, (slow,)),
]
FAULTS = FAILURES + DELIVERIES


def params(rows):
    return [pytest.param(build, marks=marks, id=build.__name__.replace("_", "-"))
            for build, marks in rows]


def run_case(run_tool, stage, build):
    """Runs the row's case and checks the exact diagnostic (a pattern where
    the cause is libcurl's text), the status, standard output, that neither
    stream shows the key or a URL's password, and what reached the servers."""
    case = build(stage)
    out = run_tool(*case.args, env=case.env, input=case.input, stdin=case.stdin)
    assert re.fullmatch(case.stderr, out.err), out.err[:4000]
    assert out.status == case.status
    same_output = out.stdout == case.stdout  # kept out of the assertion: it can be 10 MiB
    assert same_output, f"{len(out.stdout)} bytes on stdout: {out.stdout[:200]!r}"
    for secret in (KEY, PASSWORD):
        assert secret.encode() not in out.stdout + out.stderr, secret
    case.reached()
