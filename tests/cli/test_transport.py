import gzip
import shutil
import subprocess
import time

import pytest

from conftest import Reply
from tools import need

MESSAGE = ["-key", "K", "-message", "hi"]
BODY = b'{"message":"hi"}'


# --- redirects -------------------------------------------------------------

@pytest.mark.parametrize("status, method, body", [
    (301, "GET", b""), (302, "GET", b""), (303, "GET", b""),
    (307, "POST", BODY), (308, "POST", BODY),
], ids=["301", "302", "303", "307", "308"])
def test_redirect_method_and_body(run_tool, relay, status, method, body):
    relay.script(Reply(status, b"", {"Location": "/moved"}), Reply(202, b"done"))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout, out.stderr) == (0, b"done\n", b"")
    first, second = relay.requests
    assert (second.method, second.path, second.body) == (method, "/moved", body)
    assert second.headers.get("content-length", "0") == str(len(body))
    assert second.headers["authorization"] == "Bearer K"


def test_303_then_307_keeps_the_get(run_tool, relay):
    relay.script(Reply(303, b"", {"Location": "/a"}), Reply(307, b"", {"Location": "/b"}),
                 Reply(202, b"ok"))
    assert run_tool(*MESSAGE, "-url", relay.url()).status == 0
    assert [(r.method, r.path, r.body) for r in relay.requests] == [
        ("POST", "/v1/send", BODY), ("GET", "/a", b""), ("GET", "/b", b"")]


@pytest.mark.parametrize("headers", [{}, {"Location": ""}], ids=["absent", "empty"])
def test_redirect_without_location_is_the_answer(run_tool, relay, headers):
    relay.script(Reply(302, b"  no location \n", headers))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout, out.err) == (1, b"", "error 302: no location\n")
    assert len(relay.requests) == 1


def test_nine_redirects_are_followed(run_tool, relay):
    relay.script(*[Reply(308, b"", {"Location": f"/hop{i}"}) for i in range(9)], Reply(202, b"ok"))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout) == (0, b"ok\n")
    assert len(relay.requests) == 10


def test_only_http_and_https_are_followed(run_tool, relay):
    relay.script(Reply(302, b"", {"Location": "ftp://127.0.0.1/x"}))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert out.status == 1
    assert out.err == f'request: Post "{relay.url()}/v1/send": unsupported protocol scheme "ftp"\n'


@pytest.mark.parametrize("hops, carried", [
    (["api.localhost"], [True]),
    (["a.b.localhost", "localhost"], [True, True]),
    (["127.0.0.1"], [False]),
    (["127.0.0.1", "localhost"], [False, False]),
], ids=["subdomain", "deeper-subdomain", "other-host", "stays-dropped"])
def test_authorization_follows_only_the_first_hosts_domain(run_tool, relay, hops, carried):
    # Every *.localhost name resolves to loopback without a lookup.
    relay.script(*[Reply(307, b"", {"Location": f"http://{h}:{relay.port}/hop{i}"})
                   for i, h in enumerate(hops)], Reply(202, b"ok"))
    out = run_tool(*MESSAGE, "-url", relay.url("localhost"))
    assert out.status == 0, out.err
    assert relay.requests[0].headers["authorization"] == "Bearer K"
    assert ["authorization" in r.headers for r in relay.requests[1:]] == carried


def test_another_port_of_the_same_host_keeps_authorization(run_tool, relay, tmp_path):
    from relay import Relay
    other = Relay()
    try:
        relay.script(Reply(307, b"", {"Location": other.url("localhost") + "/x"}))
        out = run_tool(*MESSAGE, "-url", relay.url("localhost"))
        assert out.status == 0, out.err
        assert other.requests[0].headers["authorization"] == "Bearer K"
    finally:
        other.stop()


@pytest.mark.slow
def test_the_time_limit_covers_the_whole_chain(run_tool, relay):
    relay.script(Reply(307, b"", {"Location": "/slow"}, delay=20), Reply(202, b"late", delay=20))
    start = time.monotonic()
    out = run_tool(*MESSAGE, "-url", relay.url(), timeout=90)
    elapsed = time.monotonic() - start
    assert out.status == 1
    assert out.err.startswith(f'request: Post "{relay.url()}/v1/send": ')
    assert elapsed < 40


def test_https_to_http_drops_authorization(run_tool, tls_relay, relay, pki):
    # Same host, ports aside: only the step down to plain HTTP drops the key,
    # and a later hop back to HTTPS does not bring it back.
    relay.script(Reply(307, b"", {"Location": f"{tls_relay.url('localhost')}/again"}))
    tls_relay.script(Reply(308, b"", {"Location": f"{relay.url('localhost')}/plain"}),
                     Reply(202, b"ok"))
    out = run_tool(*MESSAGE, "-url", tls_relay.url("localhost"),
                   env={"SSL_CERT_FILE": str(pki.ca)})
    assert (out.status, out.stdout, out.stderr) == (0, b"ok\n", b"")
    first, again = tls_relay.requests
    [plain] = relay.requests
    assert first.headers["authorization"] == "Bearer K"
    assert "authorization" not in plain.headers and "authorization" not in again.headers
    assert (plain.path, plain.body, again.body) == ("/plain", BODY, BODY)


@pytest.mark.parametrize("redirect", [
    Reply(307, b"moved", {"Location": "/next", "Content-Length": "100"}, partial=b"moved"),
    Reply(307, b"m" * (11 << 20), {"Location": "/next"}),
    Reply(307, b"", {"Location": "/next"}, endless=True),
], ids=["cut-short", "over-the-cap", "endless"])
def test_redirect_is_followed_whatever_its_body(run_tool, relay, redirect):
    relay.script(redirect, Reply(202, b"ok"))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout, out.stderr) == (0, b"ok\n", b"")
    assert [(r.method, r.path, r.body) for r in relay.requests] == [
        ("POST", "/v1/send", BODY), ("POST", "/next", BODY)]


def test_large_message_is_sent_without_expect(run_tool, relay):
    message = "x" * (2 << 20)
    out = run_tool("-key", "K", "-message", "-", "-url", relay.url(), input=message.encode())
    assert (out.status, out.stdout) == (0, b'{"status":"queued"}\n'), out.err
    [req] = relay.requests
    assert "expect" not in req.headers
    assert req.length == len(message) + len('{"message":""}')


@pytest.mark.parametrize("url", ["http://127.0.0.1:{port}", "http://localhost:{port}",
                                 "http://api.localhost:{port}"],
                         ids=["127.0.0.1", "localhost", "sub-localhost"])
def test_loopback_never_goes_through_a_proxy(run_tool, relay, refusing_proxy, url):
    url = url.format(port=relay.port)
    out = run_tool(*MESSAGE, "-url", url, env={"HTTP_PROXY": refusing_proxy.url})
    assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")
    assert len(relay.requests) == 1 and refusing_proxy.heads == []


def test_debug_trace(run_tool, relay, tmp_path):
    (tmp_path / ".env").write_text("MIRDAX_SERVICE=ops\nMIRDAX_DEBUG=1\n")
    relay.script(Reply(307, b"", {"Location": "/next"}), Reply(202, b"ok"))
    url = relay.url().replace("://", "://user:pw-SECRET@")
    out = run_tool("-key", "sk-TRACE-KEY", "-url", url, "-subject", "s",
                   env={"MIRDAX_MESSAGE": "hi", "HTTP_PROXY": "http://u:proxy-SECRET@127.0.0.1:9",
                        "NO_PROXY": "example.com", "SSL_CERT_DIR": str(tmp_path)})
    assert (out.status, out.stdout) == (0, b"ok\n"), out.err
    masked = url.replace("pw-SECRET", "***")
    version = run_tool("-version").stdout.decode()
    assert out.err == "".join(f"debug: {line}\n" for line in version.splitlines()) + (
        "debug: MIRDAX_URL: option\n"
        "debug: MIRDAX_KEY: option\n"
        "debug: MIRDAX_SERVICE: env file\n"
        "debug: MIRDAX_DESTINATION: unset\n"
        "debug: MIRDAX_SUBJECT: option\n"
        "debug: MIRDAX_MESSAGE: variable\n"
        "debug: MIRDAX_FORMAT: unset\n"
        "debug: MIRDAX_TEMPLATE: unset\n"
        "debug: MIRDAX_RETRY_FOR: unset\n"
        f"debug: trust store: SSL_CERT_DIR {tmp_path}\n"
        f"debug: hop 1: POST {masked}/v1/send, Authorization sent\n"
        "debug: hop 1: direct (loopback host)\n"
        "debug: hop 1: status 307\n"
        f"debug: hop 2: POST {masked}/next, Authorization sent\n"
        "debug: hop 2: direct (loopback host)\n"
        "debug: hop 2: status 202\n")


def test_no_trace_without_debug(run_tool, relay):
    out = run_tool(*MESSAGE, "-url", relay.url(), env={"MIRDAX_DEBUG": "0"})
    assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")


# --- TLS trust -------------------------------------------------------------

def test_trusted_through_ssl_cert_file(run_tool, tls_relay, pki):
    out = run_tool(*MESSAGE, "-url", tls_relay.url(), env={"SSL_CERT_FILE": str(pki.ca)})
    assert (out.status, out.stdout) == (0, b'{"status":"queued"}\n'), out.err


def test_trusted_through_ssl_cert_dir(run_tool, tls_relay, pki, tmp_path):
    hashed = tmp_path / "certs"
    hashed.mkdir()
    shutil.copy(pki.ca, hashed / "ca.pem")
    subprocess.run(["openssl", "rehash", str(hashed)], check=True)
    out = run_tool(*MESSAGE, "-url", tls_relay.url(), env={"SSL_CERT_DIR": str(hashed)})
    assert out.status == 0, out.err


@pytest.mark.parametrize("env, cause", [
    ({"SSL_CERT_FILE": "{d}/missing.pem"},
     "no usable trust store: SSL_CERT_FILE {d}/missing.pem: No such file or directory"),
    ({"SSL_CERT_FILE": "{d}/missing.pem", "SSL_CERT_DIR": "{d}/nodir"},
     "no usable trust store: SSL_CERT_FILE {d}/missing.pem: No such file or directory; "
     "SSL_CERT_DIR {d}/nodir: No such file or directory"),
], ids=["file", "file-and-directory"])
def test_unusable_trust_store_names_what_failed(run_tool, tls_relay, tmp_path, env, cause):
    env = {k: v.format(d=tmp_path) for k, v in env.items()}
    out = run_tool(*MESSAGE, "-url", tls_relay.url(), env=env)
    assert (out.status, out.err) == (
        1, f'request: Post "{tls_relay.url()}/v1/send": {cause.format(d=tmp_path)}\n')
    assert tls_relay.requests == []


def test_unreadable_cert_file_falls_back_to_the_directory(run_tool, tls_relay, pki, tmp_path):
    hashed = tmp_path / "certs"
    hashed.mkdir()
    shutil.copy(pki.ca, hashed / "ca.pem")
    subprocess.run(["openssl", "rehash", str(hashed)], check=True)
    out = run_tool(*MESSAGE, "-url", tls_relay.url(),
                   env={"SSL_CERT_FILE": str(tmp_path / "missing.pem"), "SSL_CERT_DIR": str(hashed)})
    assert (out.status, out.stdout) == (0, b'{"status":"queued"}\n'), out.err


def test_system_roots_do_not_trust_the_test_ca(run_tool, tls_relay):
    out = run_tool(*MESSAGE, "-url", tls_relay.url("localhost"))
    assert out.status == 1
    assert out.err.startswith(f'request: Post "https://localhost:{tls_relay.port}/v1/send": ')
    assert tls_relay.requests == []


# A plain-HTTP hop needs no trust store; the first HTTPS hop, even after a
# redirect, reads it and starts TLS then.
@pytest.mark.parametrize("store, redirected, cause", [
    ("missing", False, None),
    ("ca", True, None),
    ("missing", True,
     "no usable trust store: SSL_CERT_FILE {d}/missing.pem: No such file or directory"),
], ids=["plain-without-store", "plain-then-https", "plain-then-https-without-store"])
def test_trust_store_is_read_by_the_first_https_hop(run_tool, relay, tls_relay, pki, tmp_path,
                                                     store, redirected, cause):
    if redirected:
        relay.script(Reply(307, b"", {"Location": f"{tls_relay.url()}/tls"}))
        tls_relay.script(Reply(202, b"ok"))
    else:
        relay.script(Reply(202, b"ok"))
    ca = str(pki.ca) if store == "ca" else str(tmp_path / "missing.pem")
    out = run_tool(*MESSAGE, "-url", relay.url(), env={"SSL_CERT_FILE": ca})
    if cause is None:
        assert (out.status, out.stdout, out.stderr) == (0, b"ok\n", b"")
    else:
        assert (out.status, out.stdout, out.err) == (
            1, b"", f'request: Post "{relay.url()}/v1/send": {cause.format(d=tmp_path)}\n')
    assert [r.body for r in relay.requests] == [BODY]
    assert [r.path for r in tls_relay.requests] == (["/tls"] if store == "ca" and redirected
                                                    else [])


# --- answers ---------------------------------------------------------------

def test_compressed_answer_is_decoded(run_tool, relay):
    relay.script(Reply(202, gzip.compress(b'  {"id":"z"}  '), {"Content-Encoding": "gzip"}))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout) == (0, b'{"id":"z"}\n'), out.err
    assert "gzip" in relay.requests[0].headers.get("accept-encoding", "")


def test_answer_headers_too_large(run_tool, relay):
    relay.script(Reply(202, b"ok", {"X-Padding": "a" * (300 << 10)}))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout, out.err) == (
        1, b"", f'request: Post "{relay.url()}/v1/send": answer headers too large\n')


def test_answer_is_bounded(run_tool, relay):
    relay.script(Reply(202, b"y" * (12 << 20)))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert out.status == 0, out.err
    assert out.stdout == b"y" * (10 << 20) + b"\n"
