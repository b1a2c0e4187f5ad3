import gzip
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import Reply
from tools import need

MESSAGE = ["-key", "K", "-message", "hi"]
BODY = b'{"message":"hi"}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def test_redirect_without_location_is_the_answer(run_tool, relay):
    relay.script(Reply(302, b"  no location \n"))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout, out.err) == (1, b"", "error 302: no location\n")
    assert len(relay.requests) == 1


def test_tenth_redirect_fails(run_tool, relay):
    relay.script(*[Reply(307, b"", {"Location": f"/hop{i}"}) for i in range(10)])
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert out.status == 1
    assert out.err == f'request: Post "{relay.url()}/v1/send": stopped after 10 redirects\n'
    assert len(relay.requests) == 10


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


# --- proxies ---------------------------------------------------------------

@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    """tinyproxy on loopback; it adds a Via header to what it forwards."""
    need("tinyproxy")
    d = tmp_path_factory.mktemp("proxy")
    port = free_port()
    (d / "tinyproxy.conf").write_text(
        f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        "LogLevel Connect\n")
    log = open(d / "log", "w")
    proc = subprocess.Popen(["timeout", "600", "tinyproxy", "-d", "-c", str(d / "tinyproxy.conf")],
                            stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            time.sleep(0.05)
    yield f"http://127.0.0.1:{port}", d / "log"
    proc.terminate()
    proc.wait(timeout=10)
    log.close()


def proxied(request):
    return "via" in request.headers


@pytest.mark.parametrize("env, through", [
    ({"HTTP_PROXY": "{proxy}"}, True),
    ({"http_proxy": "{proxy}"}, True),
    ({"HTTP_PROXY": "{proxy}", "http_proxy": "http://127.0.0.1:1"}, True),
    ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, False),
    ({"HTTP_PROXY": "{proxy}", "no_proxy": "*"}, False),
    ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "example.com"}, True),
    ({"HTTPS_PROXY": "{proxy}"}, False),
    ({"ALL_PROXY": "http://127.0.0.1:1", "all_proxy": "http://127.0.0.1:1"}, False),
    ({"HTTP_PROXY": "{proxy}", "REQUEST_METHOD": "GET"}, False),
    ({"http_proxy": "{proxy}", "REQUEST_METHOD": "GET"}, True),
], ids=["upper", "lower", "upper-first", "no-proxy-ip", "no-proxy-star", "no-proxy-other",
        "https-proxy-not-for-http", "all-proxy-ignored", "cgi-ignores-upper", "cgi-keeps-lower"])
def test_http_proxy_from_environment(run_tool, relay, proxy, env, through):
    env = {k: v.format(proxy=proxy[0]) for k, v in env.items()}
    out = run_tool(*MESSAGE, "-url", relay.url(), env=env)
    assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")
    [req] = relay.requests
    assert proxied(req) == through
    assert req.body == BODY


def test_proxy_from_the_env_file(run_tool, relay, proxy, tmp_path):
    (tmp_path / ".env").write_text(f"HTTP_PROXY={proxy[0]}\n")
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert out.status == 0, out.err
    assert proxied(relay.requests[0])


def test_https_is_tunnelled_with_connect(run_tool, tls_relay, pki, proxy):
    out = run_tool(*MESSAGE, "-url", tls_relay.url(),
                   env={"HTTPS_PROXY": proxy[0], "SSL_CERT_FILE": str(pki.ca)})
    assert (out.status, out.stdout) == (0, b'{"status":"queued"}\n'), out.err
    assert f"CONNECT 127.0.0.1:{tls_relay.port}" in proxy[1].read_text()


def test_unreachable_proxy_fails_the_exchange(run_tool, relay):
    port = free_port()
    out = run_tool(*MESSAGE, "-url", relay.url(), env={"HTTP_PROXY": f"http://u:pw@127.0.0.1:{port}"})
    assert out.status == 1
    assert out.err.startswith(f'request: Post "{relay.url()}/v1/send": ')
    assert "pw" not in out.err and relay.requests == []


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


def test_system_roots_do_not_trust_the_test_ca(run_tool, tls_relay):
    out = run_tool(*MESSAGE, "-url", tls_relay.url("localhost"))
    assert out.status == 1
    assert out.err.startswith(f'request: Post "https://localhost:{tls_relay.port}/v1/send": ')
    assert tls_relay.requests == []


# --- answers ---------------------------------------------------------------

def test_compressed_answer_is_decoded(run_tool, relay):
    relay.script(Reply(202, gzip.compress(b'  {"id":"z"}  '), {"Content-Encoding": "gzip"}))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert (out.status, out.stdout) == (0, b'{"id":"z"}\n'), out.err
    assert "gzip" in relay.requests[0].headers.get("accept-encoding", "")


def test_answer_is_bounded(run_tool, relay):
    relay.script(Reply(202, b"y" * (12 << 20)))
    out = run_tool(*MESSAGE, "-url", relay.url())
    assert out.status == 0, out.err
    assert out.stdout == b"y" * (10 << 20) + b"\n"


def test_password_in_url_is_masked(run_tool):
    port = free_port()
    out = run_tool(*MESSAGE, "-url", f"http://user:hunter2@127.0.0.1:{port}")
    assert out.status == 1
    assert out.err.startswith(f'request: Post "http://user:***@127.0.0.1:{port}/v1/send": ')
    assert "hunter2" not in out.err
