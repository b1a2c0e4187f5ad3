"""At most one delivery, and MIRDAX_RETRY_FOR: real faults, and the POSTs
that reached each server counted.

Each row of DELIVERIES builds its server, then names what the run must end
with: status, a pattern over the whole of stderr and the POSTs that arrived.
"""

import email.utils
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field

import pytest

from conftest import BINARY, Reply, clean_environment, command
from flaky import ANSWER, Hangup, RefusingOrigin, ScriptedServer, late_relay
from relay import closed_port

KEY = "K-retry-SECRET"
WINDOW = "5s"


@dataclass
class Delivery:
    url: str
    posts: object  # () -> number of POSTs that reached the server
    status: int
    stderr: str  # a regular expression over the whole of stderr
    env: dict = field(default_factory=dict)


def attempts(count):
    """The end of a diagnostic after retries: the count of attempts and the time."""
    word = "attempt" if count == "1" else "attempts"
    return rf" \({count} {word} over \d+\.\d s\)\n"


def failed(url, cause):
    return re.escape(f'request: Post "{url}/v1/send": ') + cause


class Servers:
    """Hands each row its server and stops them all at the end."""

    def __init__(self, relay, pki):
        self.relay, self.pki, self.stoppers = relay, pki, []

    def keep(self, server):
        self.stoppers.append(server.stop)
        return server

    def scripted(self, *actions):
        server = self.keep(ScriptedServer(*actions))
        return server.url, lambda: len(server.posts())

    def refusing(self, refusals, goaway=False):
        origin = self.keep(RefusingOrigin(self.pki.context(), refusals, goaway))
        return origin.url, lambda: origin.posts


def keepalive_redirect_then_close(s, env):
    # Hop 2 goes out on a connection of its own, is read whole, and the server
    # closes: libcurl would send it a second time on a new connection.
    url, posts = s.scripted(("redirect", 307, "/next"), ("close",))
    return Delivery(url, posts, 1, re.escape(f'request: Post "{url}/v1/send": ') +
                    "Empty reply from server" + ("\n" if not env else attempts("1")), env)


def refusal(url, posts, env):
    """A run at `url` whose every attempt ends in a refused stream."""
    cause = "the server refused the request before processing it"
    if not env:
        return Delivery(url, posts, 1, failed(url, cause) + "\n")
    return Delivery(url, posts, 1, failed(url, cause) + attempts(r"\d+"), env)


def refused_stream(s, env):
    url, posts = s.refusing(refusals=100)
    return refusal(url, posts, env)


def refused_stream_after_redirect(s, env):
    # The refusing origin is reached through a plain-HTTP hop: the refusal
    # must still be seen on the hop that speaks HTTP/2, on every attempt.
    origin, posts = s.refusing(refusals=100)
    url, _ = s.scripted(*[("redirect", 307, f"{origin}/v1/send")] * 20)
    return refusal(url, posts, env)


def goaway(s, env):
    # libcurl 7.88 reports a GOAWAY as a framing error, whatever stream it
    # names: nothing proves the request was left unprocessed.
    url, posts = s.refusing(refusals=100, goaway=True)
    return Delivery(url, posts, 1, failed(url, "Error in the HTTP2 framing layer") +
                    ("\n" if not env else attempts("1")), env)


ONCE = [keepalive_redirect_then_close, refused_stream, refused_stream_after_redirect, goaway]


@pytest.fixture
def servers(relay, pki):
    s = Servers(relay, pki)
    yield s
    for stop in s.stoppers:
        stop()


def run_delivery(run_tool, pki, d, input=b"", stdin=None, args=("-message", "hi")):
    env = {"MIRDAX_KEY": KEY, "SSL_CERT_FILE": str(pki.ca), **d.env}
    return run_tool("-url", d.url, *args, env=env, input=input, stdin=stdin)


@pytest.mark.parametrize("build", ONCE, ids=[f.__name__ for f in ONCE])
@pytest.mark.parametrize("env", [{}, {"MIRDAX_RETRY_FOR": WINDOW}], ids=["once", "retry-for"])
def test_nothing_is_sent_twice(run_tool, servers, pki, build, env):
    d = build(servers, env)
    out = run_delivery(run_tool, pki, d)
    assert re.fullmatch(d.stderr, out.err), out.err
    assert (out.status, out.stdout) == (d.status, b"")
    expected = 2 if build is keepalive_redirect_then_close else 1
    if build in (refused_stream, refused_stream_after_redirect) and env:
        # Every attempt is the tool's, each on a fresh connection, at most as
        # many as the waits let into the window.
        assert d.posts() >= 2
        assert out.err.endswith(f"({d.posts()} attempts over {out.err.split(' over ')[-1]}")
    else:
        assert d.posts() == expected


def http_date(seconds_ahead):
    return email.utils.formatdate(time.time() + seconds_ahead, usegmt=True)


# name, replies the relay gives in turn, status, stderr pattern (None: the
# answer on stdout), POSTs
RELAY_ROWS = [
    ("503-retry-after-seconds", [Reply(503, b"busy", {"Retry-After": "1"})], 0, None, 2),
    ("503-retry-after-date", [Reply(503, b"busy", {"Retry-After": "DATE+2"})], 0, None, 2),
    ("429-twice", [Reply(429, b"slow down"), Reply(429, b"slow down")], 0, None, 3),
    ("503-retry-after-past-the-window", [Reply(503, b"busy", {"Retry-After": "60"})], 1,
     r"error 503: busy" + attempts("1"), 1),
    ("500", [Reply(500, b"oops")], 1, r"error 500: oops" + attempts("1"), 1),
    ("502", [Reply(502, b"bad gateway")], 1, r"error 502: bad gateway" + attempts("1"), 1),
    ("504", [Reply(504, b"gateway timeout")], 1, r"error 504: gateway timeout" + attempts("1"),
     1),
    ("400", [Reply(400, b"bad")], 1, r"error 400: bad" + attempts("1"), 1),
    ("408", [Reply(408, b"late")], 1, r"error 408: late" + attempts("1"), 1),
    ("200-is-no-success", [Reply(200, b"ok")], 1, r"error 200: ok" + attempts("1"), 1),
]


@pytest.mark.parametrize("replies,status,stderr,posts",
                         [r[1:] for r in RELAY_ROWS], ids=[r[0] for r in RELAY_ROWS])
def test_statuses(run_tool, relay, pki, replies, status, stderr, posts):
    for reply in replies:
        if reply.headers.get("Retry-After") == "DATE+2":
            reply.headers = {"Retry-After": http_date(2)}
    relay.script(*replies)
    d = Delivery(relay.url(), None, status, stderr, {"MIRDAX_RETRY_FOR": WINDOW})
    out = run_delivery(run_tool, pki, d)
    assert len(relay.requests) == posts
    if stderr is None:
        assert (out.status, out.stdout, out.stderr) == (0, ANSWER + b"\n", b"")
    else:
        assert re.fullmatch(stderr, out.err), out.err
        assert (out.status, out.stdout) == (status, b"")
    assert {r.body for r in relay.requests} == {b'{"message":"hi"}'}


@pytest.mark.parametrize("status", [301, 302, 303])
def test_a_post_redirected_to_a_get_that_fails_is_not_retried(run_tool, relay, pki, status):
    # The service took the POST and pointed elsewhere: whatever the GET meets,
    # the message may have been acted on.
    relay.script(Reply(status, b"", {"Location": f"http://127.0.0.1:{closed_port()}/done"}))
    d = Delivery(relay.url(), None, 1, "", {"MIRDAX_RETRY_FOR": "4s"})
    out = run_delivery(run_tool, pki, d)
    assert out.status == 1 and "(1 attempt over" in out.err, out.err
    assert len(relay.requests) == 1


def test_statuses_are_not_retried_without_the_variable(run_tool, relay, pki):
    relay.script(Reply(503, b"busy", {"Retry-After": "1"}))
    out = run_delivery(run_tool, pki, Delivery(relay.url(), None, 1, ""))
    assert (out.status, out.stdout, out.err) == (1, b"", "error 503: busy\n")
    assert len(relay.requests) == 1


def test_a_port_that_starts_listening_later(run_tool, pki):
    # The window leaves room for any draw of the waits: attempt 5 starts
    # within 1 + 2 + 4 + 8 s of the first.
    port, started = late_relay(1)
    try:
        out = run_delivery(run_tool, pki, Delivery(f"http://127.0.0.1:{port}", None, 0, "",
                                                   {"MIRDAX_RETRY_FOR": "20s",
                                                    "MIRDAX_DEBUG": "1"}))
        assert (out.status, out.stdout) == (0, ANSWER + b"\n"), out.err
        assert len(started.result(timeout=10).requests) == 1
        assert re.search(r"attempt 1 failed: .*Couldn't connect to server \[retried in \d+\.\d "
                         r"s: no connection was made", out.err), out.err
    finally:
        started.result(timeout=10).stop()


def test_a_port_that_never_listens_ends_with_the_window(run_tool, pki):
    url = f"http://127.0.0.1:{closed_port()}"
    out = run_delivery(run_tool, pki, Delivery(url, None, 1, "", {"MIRDAX_RETRY_FOR": "2s"}))
    assert out.status == 1
    assert re.fullmatch(failed(url, r"Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: "
                                    r"Couldn't connect to server") +
                        r" \(\d+ attempts over \d+\.\d s\)\n", out.err), out.err


def test_a_tls_handshake_that_breaks_off_is_retried(run_tool, servers, pki):
    hangup = servers.keep(Hangup())
    out = run_delivery(run_tool, pki, Delivery(hangup.url, None, 1, "",
                                               {"MIRDAX_RETRY_FOR": "2s"}))
    assert out.status == 1
    assert out.err.startswith(f'request: Post "{hangup.url}/v1/send": '), out.err
    assert out.err.endswith(f" ({hangup.connections} attempts over {attempts_seconds(out.err)}\n")
    assert hangup.connections >= 2


def test_a_proxy_that_refuses_the_connection_is_retried(run_tool, fresh_refusing_proxy, pki):
    url = "https://relay.invalid:8443"
    out = run_delivery(run_tool, pki, Delivery(url, None, 1, "", {
        "MIRDAX_RETRY_FOR": "2s", "HTTPS_PROXY": fresh_refusing_proxy.url}))
    assert out.status == 1
    assert re.match(failed(url, "CONNECT tunnel failed, response 403"), out.err), out.err
    heads = fresh_refusing_proxy.heads
    assert out.err.endswith(f" ({len(heads)} attempts over {attempts_seconds(out.err)}\n")
    assert len(heads) >= 2 and all(h.startswith(b"CONNECT ") for h in heads)


def test_an_untrusted_certificate_is_not_retried(run_tool, expired_relay, pki):
    out = run_delivery(run_tool, pki, Delivery(expired_relay.url("localhost"), None, 1, "",
                                               {"MIRDAX_RETRY_FOR": WINDOW}))
    assert out.status == 1
    assert "SSL certificate problem: certificate has expired" in out.err, out.err
    assert out.err.endswith(f" (1 attempt over {attempts_seconds(out.err)}\n")
    assert expired_relay.requests == []


def attempts_seconds(err):
    return err.rsplit(" over ", 1)[1].rstrip("\n")


def test_a_server_that_reads_the_request_and_closes_is_not_retried(run_tool, servers, pki):
    url, posts = servers.scripted(("close",))
    out = run_delivery(run_tool, pki, Delivery(url, None, 1, "",
                                               {"MIRDAX_RETRY_FOR": WINDOW, "MIRDAX_DEBUG": "1"}))
    assert out.status == 1
    assert posts() == 1
    assert out.err.endswith(f'request: Post "{url}/v1/send": Empty reply from server'
                            f"{attempts_text(out.err)}")
    assert ("[not retried: bytes of the request may have reached the service]" in out.err)


def attempts_text(err):
    return " (" + err.rsplit(" (", 1)[1]


@pytest.mark.parametrize("source", ["pipe", "file"])
def test_each_attempt_sends_the_same_message(run_tool, relay, pki, tmp_path, source):
    message = "Disk full on /var\n\tline two \u2028 \"quoted\" <&>\n\n"
    relay.script(Reply(503, b"busy", {"Retry-After": "1"}), Reply(429, b"again"))
    d = Delivery(relay.url(), None, 0, "", {"MIRDAX_RETRY_FOR": WINDOW})
    if source == "file":
        path = tmp_path / "message.txt"
        path.write_text(message)
        with open(path, "rb") as stdin:
            out = run_delivery(run_tool, pki, d, stdin=stdin, args=("-message", "-"))
    else:
        out = run_delivery(run_tool, pki, d, input=message.encode(), args=("-message", "-"))
    assert (out.status, out.stdout, out.stderr) == (0, ANSWER + b"\n", b"")
    expected = ('{"message":"Disk full on /var\\n\\tline two \\u2028 \\"quoted\\" '
                '\\u003c\\u0026\\u003e"}').encode()
    assert [r.body for r in relay.requests] == [expected] * 3


def test_an_accepted_message_whose_answer_cannot_be_written_is_not_sent_again(relay, tmp_path):
    env = clean_environment({"MIRDAX_KEY": KEY, "MIRDAX_RETRY_FOR": WINDOW})
    with open("/dev/full", "wb") as full:
        proc = subprocess.run(command(BINARY, ["-url", relay.url(), "-message", "hi"]),
                              stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                              env=env, cwd=tmp_path, timeout=60)
    assert (proc.returncode, proc.stderr) == (1, b"write stdout: No space left on device\n")
    assert len(relay.requests) == 1


BAD_WINDOWS = [("5x", "is not a duration: a whole number of seconds, or one followed by s, m "
                      "or h (90, 90s, 10m, 1h)"),
               ("25h", "is longer than 24h"), ("1.5m", None), ("-1", None)]


@pytest.mark.parametrize("where", ["variable", "env-file"])
@pytest.mark.parametrize("value,problem", BAD_WINDOWS, ids=[v for v, _ in BAD_WINDOWS])
def test_a_bad_window_ends_the_run_before_anything_is_sent(run_tool, relay, tmp_path, where,
                                                           value, problem):
    env = {"MIRDAX_KEY": KEY}
    if where == "variable":
        env["MIRDAX_RETRY_FOR"] = value
    else:
        (tmp_path / ".env").write_text(f"MIRDAX_RETRY_FOR={value}\n")
    out = run_tool("-url", relay.url(), "-message", "-", env=env, input=b"hi")
    assert (out.status, out.stdout) == (1, b"")
    lines = out.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f'MIRDAX_RETRY_FOR: "{value}" '), out.err
    if problem:
        assert lines[0] == f'MIRDAX_RETRY_FOR: "{value}" {problem}'
    assert relay.requests == []


def test_the_trace_shows_every_attempt_and_why(run_tool, relay, pki):
    relay.script(Reply(503, b"busy", {"Retry-After": "1"}), Reply(500, b"broken"))
    out = run_delivery(run_tool, pki, Delivery(relay.url(), None, 1, "",
                                               {"MIRDAX_RETRY_FOR": WINDOW, "MIRDAX_DEBUG": "1"}))
    assert out.status == 1
    trace = [line for line in out.err.splitlines() if line.startswith("debug: attempt")]
    assert trace[0] == "debug: attempt 1: 0.0 s into the retry window of 5 s"
    assert trace[1] == ("debug: attempt 1 failed: error 503: busy [retried in 1.0 s: the service "
                        "turned the message away without acting on it]")
    assert re.fullmatch(r"debug: attempt 2: \d+\.\d s into the retry window of 5 s", trace[2])
    assert trace[3] == ("debug: attempt 2 failed: error 500: broken [not retried: the service "
                        "may have acted on the message before it failed]")
    assert re.fullmatch(r"error 500: broken \(2 attempts over \d+\.\d s\)",
                        out.err.splitlines()[-1])
    assert KEY not in out.err


@pytest.mark.skipif(sys.platform != "linux", reason="network namespaces")
def test_a_name_server_that_fails_then_answers(tmp_path):
    """In a network and mount namespace of its own, with a resolv.conf that
    names a DNS responder on loopback which fails every query for its first
    seconds (SERVFAIL), then answers."""
    helper = os.path.join(os.path.dirname(__file__), "flaky_dns.py")
    in_ci = os.environ.get("CI") == "true"
    if subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True).returncode:
        if in_ci:
            pytest.fail("unshare --net --mount is not allowed here")
        pytest.skip("unshare --net --mount is not allowed here (needs root)")
    proc = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--",
                           sys.executable, helper, BINARY], capture_output=True, timeout=120,
                          env=clean_environment({"KORVENNA_RUNNER": os.environ.get(
                              "KORVENNA_RUNNER", "")}))
    report = proc.stdout.decode()
    assert proc.returncode == 0, report + proc.stderr.decode()
