"""Hostile servers, proxies and local set-ups: secrets quoted back in any
encoding, trust stores and alias files that are streams, an HTTP/2 origin
that floods its client, and error answers as large as the answer limit."""

import base64
import gzip
import os
import re
import subprocess
import sys
import threading

import pytest

from conftest import BINARY, RUNNER, clean_environment, command
from flood import FloodOrigin
from relay import Reply, closed_port
from tools import need

KEY = "sk+ADV/KEY=7f3a9c"
PASSWORD = "PX?W-5d2e"
BASIC = base64.b64encode(f"pu:{PASSWORD}".encode())
ELSEWHERE = "http://relay.invalid:8080"
MIB = 1 << 20


def percent(text, hex_case=str.upper):
    return "".join(c if c.isalnum() else "%" + hex_case(f"{ord(c):02x}") for c in text)


def json_unicode(text):
    return "".join(c if c.isalnum() else f"\\u{ord(c):04x}" for c in text)


# note, reply the relay gives, extra environment, the diagnostic (a regular
# expression), what the relay must have received (None: nothing checked)
SECRET_FORMS = [
    ("percent-upper", Reply(400, f"bad key {percent(KEY)}".encode()), {},
     r"error 400: bad key \*\*\*\n"),
    ("percent-lower", Reply(400, f"bad key {percent(KEY, str.lower)}".encode()), {},
     r"error 400: bad key \*\*\*\n"),
    ("json-slash", Reply(400, b'{"key":"' + KEY.replace("/", "\\/").encode() + b'"}'), {},
     r'error 400: \{"key":"\*\*\*"\}\n'),
    ("json-unicode-mix", Reply(400, b'{"key":"sk\\u002BADV\\/KEY\\u003d7f3a9c"}'), {},
     r'error 400: \{"key":"\*\*\*"\}\n'),
    ("redirect-unparsable", Reply(302, b"", {"Location": f"http://[x/?k={percent(KEY)}"}), {},
     r'request: Post "http://127\.0\.0\.1:\d+/v1/send": redirect to "http://\[x/\?k=\*\*\*": .+\n'),
    ("debug-hop-line", Reply(302, b"", {"Location": f"/next?k={percent(KEY, str.lower)}"}),
     {"MIRDAX_DEBUG": "1"},
     r"(?s).*debug: hop 2: GET http://127\.0\.0\.1:\d+/next\?k=\*\*\*, Authorization sent\n.*"),
]


@pytest.mark.parametrize("reply,env,stderr", [row[1:] for row in SECRET_FORMS],
                         ids=[row[0] for row in SECRET_FORMS])
def test_key_in_any_encoding_never_shows(run_tool, relay, reply, env, stderr):
    relay.script(reply, Reply(400, b"second hop"))
    out = run_tool("-key", KEY, "-message", "hi", "-url", relay.url(), env=env)
    assert (out.status, out.stdout) == (1, b"")
    assert re.fullmatch(stderr, out.err), out.err
    for form in (KEY, percent(KEY), percent(KEY, str.lower), KEY.replace("/", "\\/")):
        assert form.encode() not in out.stderr


def echoing_proxy(relay, body):
    """The relay as a plain proxy that quotes the credentials back."""
    def check():
        (request,) = relay.requests
        assert request.headers["proxy-authorization"] == "Basic " + BASIC.decode()
    relay.script(Reply(407, body))
    return check


# note, the proxy's answer body, the diagnostic
BASIC_ECHOES = [
    ("standard", b"Proxy-Authorization: Basic " + BASIC,
     "error 407: Proxy-Authorization: Basic ***\n"),
    ("url-safe-unpadded", BASIC.translate(bytes.maketrans(b"+/", b"-_")).rstrip(b"="),
     "error 407: ***\n"),
    ("inside-base64", base64.b64encode(b"Proxy-Authorization: Basic " + f"pu:{PASSWORD}".encode()),
     None),
    ("password-percent-encoded", percent(PASSWORD).encode(), "error 407: ***\n"),
]


@pytest.mark.parametrize("body,stderr", [row[1:] for row in BASIC_ECHOES],
                         ids=[row[0] for row in BASIC_ECHOES])
def test_proxy_credentials_echoed_never_show(run_tool, relay, body, stderr):
    reached = echoing_proxy(relay, body)
    proxy = f"http://pu:{percent(PASSWORD)}@127.0.0.1:{relay.port}"
    out = run_tool("-key", KEY, "-message", "hi", "-url", ELSEWHERE, env={"HTTP_PROXY": proxy})
    assert out.status == 1
    if stderr is not None:
        assert out.err == stderr
    assert "***" in out.err
    for form in (PASSWORD, BASIC.decode(), BASIC.decode()[4:-4]):
        assert form not in out.err
    reached()


def test_proxy_password_read_as_libcurl_reads_it(run_tool):
    # libcurl takes "p" as the password and "127.0.0.1" as the host; the
    # rest is a fragment. Both readings are masked.
    port = closed_port()
    proxy = f"http://pu:p@127.0.0.1#w/rd@127.0.0.1:{port}"
    out = run_tool("-key", KEY, "-message", "hi", "-url", ELSEWHERE, env={"HTTP_PROXY": proxy})
    assert out.status == 1
    assert "***" in out.err
    for shown in ("w/rd", "#w", "pu:p", "p@"):
        assert shown not in out.err, out.err


def peak_run(args, tmp_path):
    """Runs the tool and returns its status, stderr and peak resident KiB.
    GNU time forks it from a small process: a child of the test process would
    count the test's own memory, which a fork shares until the exec."""
    need("/usr/bin/time")
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", tmp_path / "peak",
                           *command(BINARY, args)], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=clean_environment(), cwd=tmp_path, timeout=60)
    peak = (tmp_path / "peak").read_text().splitlines()[-1]
    return proc.returncode, proc.stderr, int(peak)


CONTROLS = b"\x01" * (10 * MIB)
# note, reply, what the diagnostic holds after "error 400: "
LARGE_ANSWERS = [
    ("controls", Reply(400, CONTROLS), b"\\x01" * (10 * MIB)),
    ("gzip-beyond-the-cap", Reply(400, gzip.compress(CONTROLS * 2), {"Content-Encoding": "gzip"}),
     b"\\x01" * (10 * MIB)),
    ("key-repeated", Reply(400, (KEY + "\n").encode() * (10 * MIB // (len(KEY) + 1))),
     b"***\n" * (10 * MIB // (len(KEY) + 1) - 1) + b"***"),
]


@pytest.mark.parametrize("reply,shown", [row[1:] for row in LARGE_ANSWERS],
                         ids=[row[0] for row in LARGE_ANSWERS])
def test_large_error_answer_within_32_mib(relay, tmp_path, reply, shown):
    relay.script(reply)
    status, err, peak_kib = peak_run(["-key", KEY, "-message", "hi", "-url", relay.url()],
                                     tmp_path)
    assert status == 1
    # The whole answer, on one line: the diagnostic quotes the body as it came.
    assert err == b"error 400: " + shown + b"\n"
    # The sanitizers' shadow memory and quarantine would count too, and so
    # would an emulator's own memory.
    if not os.environ.get("KORVENNA_SANITIZED") and not RUNNER:
        assert peak_kib < 32 * 1024


def feed_fifo(path, data):
    def write():
        with open(path, "wb") as fifo:
            fifo.write(data)
    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


# note, what SSL_CERT_FILE names (made in the test), status, the diagnostic
TRUST_STREAMS = [
    ("fifo-with-writer", "fifo-fed", 0, ""),
    ("fifo-without-writer", "fifo", 1, "no usable trust store: SSL_CERT_FILE {path}: nothing to "
                                       "read (a pipe or FIFO with no writer)"),
    ("dev-zero", "/dev/zero", 1,
     "no usable trust store: SSL_CERT_FILE /dev/zero: larger than 4 MiB"),
    ("dev-urandom", "/dev/urandom", 1,
     "no usable trust store: SSL_CERT_FILE /dev/urandom: larger than 4 MiB"),
]


@pytest.mark.parametrize("name,status,cause", [row[1:] for row in TRUST_STREAMS],
                         ids=[row[0] for row in TRUST_STREAMS])
def test_trust_store_from_a_stream(run_tool, tls_relay, pki, tmp_path, name, status, cause):
    path = name
    if name.startswith("fifo"):
        path = str(tmp_path / "ca.fifo")
        os.mkfifo(path)
        if name == "fifo-fed":
            feed_fifo(path, pki.ca.read_bytes())
    out = run_tool("-key", KEY, "-message", "hi", "-url", tls_relay.url(),
                   env={"SSL_CERT_FILE": path}, timeout=45)
    expected = (f'request: Post "{tls_relay.url()}/v1/send": ' + cause.format(path=path) + "\n"
                if status else "")
    assert (out.status, out.err) == (status, expected)
    assert len(tls_relay.requests) == (1 if status == 0 else 0)


def test_trust_store_from_process_substitution(tls_relay, pki, tmp_path):
    # As a shell passes it: /dev/fd/N, a pipe the tool's probe must not drain.
    script = 'SSL_CERT_FILE=<(cat "$CA") exec "$@"'
    args = ["-key", KEY, "-message", "hi", "-url", tls_relay.url()]
    proc = subprocess.run(["bash", "-c", script, "bash", *command(BINARY, args)],
                          env=clean_environment({"CA": str(pki.ca)}), capture_output=True,
                          cwd=tmp_path, timeout=45)
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, b"", b'{"status":"queued"}\n')


# note, what HOSTALIASES names, the diagnostic's cause ("" where the run goes on)
ALIAS_FILES = [
    ("dev-zero", "/dev/zero", 'HOSTALIASES "/dev/zero": a device that does not end'),
    ("dev-urandom", "/dev/urandom", 'HOSTALIASES "/dev/urandom": a device that does not end'),
    ("fifo", "fifo", 'HOSTALIASES "{path}": not a regular file'),
    ("dev-null", "/dev/null", ""),
]


@pytest.mark.parametrize("name,cause", [row[1:] for row in ALIAS_FILES],
                         ids=[row[0] for row in ALIAS_FILES])
def test_alias_file_that_never_ends(run_tool, relay, tmp_path, name, cause):
    path = name
    if name == "fifo":
        path = str(tmp_path / "aliases")
        os.mkfifo(path)
    # A name without a dot is the one the resolvers look up in the file.
    url = f"http://korvenna-relay:{relay.port}"
    out = run_tool("-key", KEY, "-message", "hi", "-url", url if cause else relay.url(),
                   env={"HOSTALIASES": path}, timeout=45)
    if cause:
        assert (out.status, out.err) == (1, f'request: Post "{url}/v1/send": '
                                            + cause.format(path=path) + "\n")
    else:
        assert (out.status, out.err) == (0, "")


@pytest.fixture
def starved_cpu():
    """Two busy loops per core this process may run on (eight cores at most)
    at normal priority, for a client run at the lowest; they end with the
    test, or after two minutes at most."""
    loop = "import time\nend = time.monotonic() + 120\nwhile time.monotonic() < end: pass\n"
    cores = min(len(os.sched_getaffinity(0)), 8)
    busy = [subprocess.Popen([sys.executable, "-c", loop]) for _ in range(2 * cores)]
    yield
    for proc in busy:
        proc.kill()
        proc.wait()


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["ping", "settings", "empty-data"])
def test_http2_flood_ends_at_the_limit(pki, tmp_path, starved_cpu, kind):
    origin = FloodOrigin(pki.cert, pki.key, kind, lifetime=120)
    try:
        proc = subprocess.run(["nice", "-n", "19", *command(BINARY, ["-key", KEY, "-message", "hi",
                                                                      "-url", origin.url()])],
                              env=clean_environment({"SSL_CERT_FILE": str(pki.ca)}),
                              capture_output=True, cwd=tmp_path, timeout=150)
    finally:
        origin.stop()
    assert proc.returncode == 1
    assert re.fullmatch(rf'(request: Post "{re.escape(origin.url())}/v1/send": .+|error 400: )\n',
                        proc.stderr.decode()), proc.stderr
    # The limit of 30 s covers the exchange, not the start of a starved
    # process (a sanitizer build takes most of a minute there): the origin
    # measures from the connection to the client's going.
    # A process at the lowest priority beside busy loops may wait a few
    # seconds for the processor before its timer's handler runs.
    assert origin.gone - origin.connected < 35, origin.gone - origin.connected
