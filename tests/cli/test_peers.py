"""The tool against real proxies and servers, with names that are not
loopback. peers.py runs this file inside a private network and mount
namespace with its own hosts file: `ctest -R cli-peers`, or
`tests/cli/peers.py` as root."""

import re
import subprocess

import pytest

import peers
from relay import Relay, Reply, relay_fixtures

pytestmark = pytest.mark.skipif(
    not peers.inside_namespace(),
    reason="needs names from its own hosts file: runs through peers.py (ctest -R cli-peers)")

KEY = "sk-PEER-KEY-42"
PASSWORD = "proxy-PASS-77"
MESSAGE = ["-key", KEY, "-message", "hi"]
QUEUED = b'{"status":"queued"}\n'
# An address of the namespace's own, not loopback, for NO_PROXY's IP forms.
OTHER_ADDRESS = "10.9.8.7"


def no_secret(out):
    for secret in (KEY, PASSWORD):
        assert secret.encode() not in out.stdout + out.stderr


@pytest.fixture(scope="module", autouse=True)
def other_address():
    subprocess.run(["ip", "addr", "add", f"{OTHER_ADDRESS}/32", "dev", "lo"], check=True)


@pytest.fixture(scope="module")
def names_pki(pki):
    """A certificate for the test names, from the suite's throwaway CA."""
    pki.names = pki.issue("names", ["DNS:relay.test", "DNS:api.relay.test", "DNS:other.test",
                                    "DNS:proxy.test"])
    return pki


# A relay stand-in on every address of the namespace, and one with a
# certificate for the test names.
def names_relay(request):
    names_pki = request.getfixturevalue("names_pki")
    return Relay(tls_context=names_pki.context(*names_pki.names))


_any_relay, any_relay = relay_fixtures("any_relay", lambda request: Relay(host="0.0.0.0"),
                                       "module")
_tls_names, tls_names = relay_fixtures("tls_names", names_relay, "module")


@pytest.fixture(scope="module")
def squid():
    peer = peers.start_squid("proxyuser", PASSWORD)
    yield peer
    peer.stop()


@pytest.fixture(scope="module")
def https_proxy(squid, names_pki):
    peer = peers.start_stunnel(squid.port, *names_pki.names)
    yield peer
    peer.stop()


def with_user(url, password=PASSWORD):
    return url.replace("://", f"://proxyuser:{password}@")


def proxied(request):
    return "via" in request.headers


# --- squid: plain, CONNECT, basic auth --------------------------------------

def test_http_through_squid_with_basic_auth(run_tool, any_relay, squid):
    url = f"http://relay.test:{any_relay.port}"
    out = run_tool(*MESSAGE, "-url", url, env={"HTTP_PROXY": with_user(squid.url)})
    assert (out.status, out.stdout, out.stderr) == (0, QUEUED, b"")
    [req] = any_relay.requests
    assert proxied(req) and req.headers["authorization"] == f"Bearer {KEY}"
    assert "proxy-authorization" not in req.headers
    assert peers.logged(squid.access_log, f"POST {url}/v1/send")


def test_https_through_squid_connect(run_tool, tls_names, squid, names_pki):
    url = f"https://relay.test:{tls_names.port}"
    out = run_tool(*MESSAGE, "-url", url,
                   env={"HTTPS_PROXY": with_user(squid.url), "SSL_CERT_FILE": str(names_pki.ca)})
    assert (out.status, out.stdout, out.stderr) == (0, QUEUED, b"")
    assert tls_names.requests[0].headers["authorization"] == f"Bearer {KEY}"
    assert peers.logged(squid.access_log, f"CONNECT relay.test:{tls_names.port}")


def test_proxy_from_the_env_file(run_tool, any_relay, squid, tmp_path):
    (tmp_path / ".env").write_text(f"HTTP_PROXY={with_user(squid.url)}\n")
    out = run_tool(*MESSAGE, "-url", f"http://relay.test:{any_relay.port}")
    assert (out.status, out.stdout) == (0, QUEUED), out.err
    assert proxied(any_relay.requests[0])


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_wrong_proxy_password_is_reported_masked(run_tool, any_relay, tls_names, squid,
                                                 names_pki, scheme):
    target = any_relay if scheme == "http" else tls_names
    url = f"{scheme}://relay.test:{target.port}"
    proxy = with_user(squid.url, "wrong-" + PASSWORD)
    out = run_tool(*MESSAGE, "-url", url, env={"HTTP_PROXY": proxy, "HTTPS_PROXY": proxy,
                                                "SSL_CERT_FILE": str(names_pki.ca)})
    masked = with_user(squid.url, "***")
    if scheme == "http":
        # The proxy's refusal is the answer.
        assert out.err.startswith("error 407: "), out.err
    else:
        assert out.err == (f'request: Post "{url}/v1/send": CONNECT tunnel failed, response 407 '
                           f'(through proxy "{masked}")\n')
    assert out.status == 1 and target.requests == []
    no_secret(out)


# --- NO_PROXY, matched for each hop -----------------------------------------

@pytest.mark.parametrize("host, no_proxy, through", [
    ("relay.test", "relay.test", False),
    ("api.relay.test", "relay.test", False),
    ("relay.test", ".test", False),
    ("api.relay.test", "*.relay.test", False),
    ("relay.test", " other.test , RELAY.Test ", False),
    ("relay.test", "relay.test:{port}", False),
    ("relay.test", "relay.test:1", True),
    ("relay.test", "other.test", True),
    ("relay.test", "*", False),
    (OTHER_ADDRESS, "10.0.0.0/8", False),
    (OTHER_ADDRESS, OTHER_ADDRESS, False),
    (OTHER_ADDRESS, "11.0.0.0/8", True),
    (OTHER_ADDRESS, "", True),
], ids=["name", "subdomain", "dot-domain", "star-domain", "spaces-and-case", "name-port",
        "other-port", "other-name", "star", "cidr", "address", "other-cidr", "empty"])
def test_no_proxy(run_tool, any_relay, squid, host, no_proxy, through):
    out = run_tool(*MESSAGE, "-url", f"http://{host}:{any_relay.port}",
                   env={"HTTP_PROXY": with_user(squid.url),
                        "NO_PROXY": no_proxy.format(port=any_relay.port)})
    assert (out.status, out.stdout, out.stderr) == (0, QUEUED, b"")
    assert proxied(any_relay.requests[0]) == through


def test_upper_case_no_proxy_wins_over_lower_case(run_tool, any_relay, squid):
    # libcurl left to itself reads no_proxy first and would go direct.
    out = run_tool(*MESSAGE, "-url", f"http://relay.test:{any_relay.port}",
                   env={"HTTP_PROXY": with_user(squid.url), "NO_PROXY": "other.test",
                        "no_proxy": "relay.test"})
    assert (out.status, out.stdout, out.stderr) == (0, QUEUED, b"")
    assert proxied(any_relay.requests[0])


def test_no_proxy_is_matched_on_every_hop(run_tool, any_relay, squid):
    # The first hop is exempt, the redirect's target is not.
    any_relay.script(Reply(307, b"", {"Location": f"http://other.test:{any_relay.port}/next"}))
    out = run_tool(*MESSAGE, "-url", f"http://relay.test:{any_relay.port}",
                   env={"HTTP_PROXY": with_user(squid.url), "no_proxy": "relay.test"})
    assert (out.status, out.stdout) == (0, QUEUED), out.err
    assert [proxied(r) for r in any_relay.requests] == [False, True]


# --- an https proxy: stunnel in front of squid -------------------------------

def test_https_proxy_checked_against_the_trust_store(run_tool, tls_names, https_proxy,
                                                     names_pki):
    url = f"https://relay.test:{tls_names.port}"
    out = run_tool(*MESSAGE, "-url", url, env={
        "HTTPS_PROXY": with_user(f"https://proxy.test:{https_proxy.port}"),
        "SSL_CERT_FILE": str(names_pki.ca)})
    assert (out.status, out.stdout, out.stderr) == (0, QUEUED, b"")
    assert tls_names.requests[0].headers["authorization"] == f"Bearer {KEY}"


def test_https_proxy_with_a_certificate_for_another_name(run_tool, tls_names, https_proxy,
                                                         names_pki):
    url = f"https://relay.test:{tls_names.port}"
    proxy = f"https://proxyuser:{PASSWORD}@127.0.0.1:{https_proxy.port}"
    out = run_tool(*MESSAGE, "-url", url,
                   env={"HTTPS_PROXY": proxy, "SSL_CERT_FILE": str(names_pki.ca)})
    masked = proxy.replace(PASSWORD, "***")
    assert out.status == 1 and tls_names.requests == []
    assert re.fullmatch(
        re.escape(f'request: Post "{url}/v1/send": ') + r".*certificate.*"
        + re.escape(f' (through proxy "{masked}")') + "\n", out.err), out.err
    no_secret(out)


# --- SOCKS5 -------------------------------------------------------------------

@pytest.fixture(scope="module")
def socks():
    peer = peers.start_microsocks("proxyuser", PASSWORD)
    yield peer
    peer.stop()


@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_socks5(run_tool, any_relay, socks, scheme):
    proxy = f"{scheme}://proxyuser:{PASSWORD}@127.0.0.1:{socks.port}"
    out = run_tool(*MESSAGE, "-url", f"http://relay.test:{any_relay.port}",
                   env={"HTTP_PROXY": proxy})
    assert (out.status, out.stdout, out.stderr) == (0, QUEUED, b"")
    assert any_relay.requests[0].headers["authorization"] == f"Bearer {KEY}"


# --- nginx: TLS variants, redirects; nghttpd: HTTP/2 only ---------------------

def tls_server(names_pki, extra=""):
    cert, key = names_pki.names
    return (f"server {{ listen 127.0.0.1:{{port}} ssl http2; ssl_certificate {cert}; "
            f"ssl_certificate_key {key}; {extra} "
            "location / { return 202 '{\"from\":\"nginx\"}'; } }")


@pytest.mark.parametrize("extra", [
    "ssl_protocols TLSv1.3;",
    "ssl_protocols TLSv1.2; ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256;",
    "ssl_protocols TLSv1.2; ssl_ciphers ECDHE-ECDSA-CHACHA20-POLY1305;",
], ids=["tls1.3", "tls1.2-aes-gcm", "tls1.2-chacha20"])
def test_nginx_tls_variants_speak_http2(run_tool, names_pki, extra):
    nginx = peers.start_nginx(tls_server(names_pki, extra))
    try:
        out = run_tool(*MESSAGE, "-url", f"https://relay.test:{nginx.port}",
                       env={"SSL_CERT_FILE": str(names_pki.ca)})
        assert (out.status, out.stdout, out.stderr) == (0, b'{"from":"nginx"}\n', b"")
        assert peers.logged(nginx.access_log, f"POST /v1/send HTTP/2.0 auth=Bearer {KEY}\n")
    finally:
        nginx.stop()


@pytest.fixture(scope="module")
def redirecting_nginx(names_pki):
    """https on one port and http on another; /to/HOST/SCHEME redirects the
    POST with 307 to that host and scheme, where /landing accepts it."""
    cert, key = names_pki.names
    plain = peers.start_nginx("server { listen 127.0.0.1:{port}; "
                              "location / { return 202 'landed'; } }")
    nginx = peers.start_nginx(
        f"server {{ listen 127.0.0.1:{{port}} ssl http2; ssl_certificate {cert}; "
        f"ssl_certificate_key {key}; "
        "location ~ ^/to/([a-z.]+)/https/ { return 307 https://$1:{port}/landing; } "
        f"location ~ ^/to/([a-z.]+)/http/ {{ return 307 http://$1:{plain.port}/landing; }} "
        "location / { return 202 'landed'; } }")
    nginx.plain = plain
    yield nginx
    nginx.stop()
    plain.stop()


@pytest.mark.parametrize("host, scheme, carried", [
    ("relay.test", "https", True),
    ("api.relay.test", "https", True),
    ("other.test", "https", False),
    ("relay.test", "http", False),
], ids=["same-host", "subdomain", "other-host", "https-to-http"])
def test_redirects_between_names(run_tool, redirecting_nginx, names_pki, host, scheme, carried):
    landing = redirecting_nginx if scheme == "https" else redirecting_nginx.plain
    seen = len(landing.access_log.read_text())
    url = f"https://relay.test:{redirecting_nginx.port}/to/{host}/{scheme}"
    out = run_tool(*MESSAGE, "-url", url, env={"SSL_CERT_FILE": str(names_pki.ca)})
    assert (out.status, out.stdout, out.stderr) == (0, b"landed\n", b"")
    line = f"POST /landing HTTP/{'2.0' if scheme == 'https' else '1.1'} auth=" + (
        f"Bearer {KEY}\n" if carried else "-\n")
    assert peers.logged(landing.access_log, line, seen), landing.access_log.read_text()[seen:]


def test_http2_only_origin(run_tool, names_pki):
    cert, key = names_pki.names
    origin = peers.start_nghttpd(cert, key, b"spoken over HTTP/2")
    try:
        out = run_tool(*MESSAGE, "-url", f"https://relay.test:{origin.port}",
                       env={"SSL_CERT_FILE": str(names_pki.ca)})
        # nghttpd serves files: 200 and the file, which the tool reports.
        assert (out.status, out.stdout, out.stderr) == (1, b"", b"error 200: spoken over HTTP/2\n")
        assert peers.logged(origin.log_path, ":method: POST")
        assert peers.logged(origin.log_path, f"authorization: Bearer {KEY}")
    finally:
        origin.stop()
