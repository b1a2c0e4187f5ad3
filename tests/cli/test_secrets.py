"""The paths where the key is most at risk (redirects to another host,
proxies, a key that is not a valid header value, answers that quote the
request) and a password in a URL's user-info, which is masked. Each is
checked as the fault table's rows are (faults.run_case), so the key shows on
neither standard output nor standard error here or in any fault of the
table, which test_faults.py runs."""

import re

import pytest

from faults import (KEY, PASSWORD, Case, closed_port, nothing_reached, params, request_failed,
                    run_case)
from relay import Reply


def redirect_elsewhere_then_refused(s):
    s.relay.script(Reply(307, b"", {"Location": f"http://localhost:{closed_port()}/next"}))
    return Case(s.send(s.relay.url()), 1, request_failed(s.relay.url(), r"Failed to connect .*"))


def redirect_elsewhere_then_error(s):
    # The other host quotes the request's headers back in its error.
    s.relay.script(Reply(308, b"", {"Location": f"http://localhost:{s.relay.port}/next"}),
                   Reply(401, b"unauthorized"))

    def reached():
        first, second = s.relay.requests
        assert first.headers["authorization"] == f"Bearer {KEY}"
        assert "authorization" not in second.headers

    return Case(s.send(s.relay.url()), 1, "error 401: unauthorized\n", reached=reached)


def too_many_redirects(s):
    s.relay.script(*[Reply(302, b"", {"Location": f"/hop{i}"}) for i in range(10)])

    def reached():
        assert len(s.relay.requests) == 10

    return Case(s.send(s.relay.url()), 1, request_failed(s.relay.url(),
                                                         "stopped after 10 redirects"),
                reached=reached)


def error_answer(s):
    s.relay.script(Reply(403, b'{"error":"key revoked"}'))
    return Case(s.send(s.relay.url()), 1, 'error 403: {"error":"key revoked"}\n')


def error_answer_repeats_secrets(s):
    # The service quotes the request back: the key, and the URL's password.
    url = s.relay.url().replace("://", f"://user:{PASSWORD}@")
    s.relay.script(Reply(400, f"bad header: Bearer {KEY} for user:{PASSWORD}".encode()))
    return Case(s.send(url), 1, re.escape("error 400: bad header: Bearer *** for user:***\n"))


# A proxy is asked for a name it resolves itself (loopback never goes
# through one), so nothing here looks the name up.
ELSEWHERE = "http://relay.invalid:8080"


def unreachable_proxy_with_password(s):
    port = closed_port()
    proxy = f"http://proxyuser:{PASSWORD}@127.0.0.1:{port}"
    return Case(s.send(ELSEWHERE), 1,
                request_failed(ELSEWHERE, rf"Failed to connect to 127\.0\.0\.1 port {port} .*"),
                env={"HTTP_PROXY": proxy}, reached=nothing_reached(s.relay))


def malformed_proxy_with_password(s):
    proxy = f"http://proxyuser:{PASSWORD}@proxy:notaport"
    return Case(s.send(ELSEWHERE), 1, request_failed(
        ELSEWHERE, re.escape("Unsupported proxy syntax in 'http://proxyuser:***@proxy:notaport'")
        + ".*"), env={"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy})


def plain_proxy_refuses(s):
    proxy = s.fixture("fresh_refusing_proxy")
    return Case(s.send(ELSEWHERE), 1, "error 403: \n", env={"HTTP_PROXY": proxy.url},
                reached=nothing_reached(s.relay))


def password_in_url(s):
    port = closed_port()
    url = f"http://user:{PASSWORD}@127.0.0.1:{port}"
    return Case(s.send(url), 1, request_failed(f"http://user:***@127.0.0.1:{port}",
                                               r"Failed to connect .*"))


def password_with_a_slash_in_url(s):
    port = closed_port()
    url = f"http://user:a/{PASSWORD}#?@127.0.0.1:{port}"
    return Case(s.send(url), 1, re.escape(f'build request: parse "http://user:***@127.0.0.1:{port}/v1/send": ')
                + ".+\n")


def password_in_unparsable_url(s):
    url = f"http://user:{PASSWORD}@[::1"
    return Case(s.send(url), 1,
                re.escape('build request: parse "http://user:***@[::1/v1/send": ') + ".+\n")


def key_with_line_break(s):
    return Case(["-key", KEY + "\r\nX-Injected: 1", "-message", "hi", "-url", s.relay.url()], 1,
                request_failed(s.relay.url(), re.escape('invalid value for header '
                                                        '"Authorization"')),
                reached=nothing_reached(s.relay))


def no_message(s):
    return Case(["-key", KEY, "-url", s.relay.url()], 1,
                "message required: --message or MIRDAX_MESSAGE\n")


def key_in_a_malformed_option(s):
    return Case(["---key=" + KEY, "-message", "hi", "-url", s.relay.url()], 2,
                r"(?s)bad flag syntax: ---key=\*\*\*\nUsage of .*", reached=nothing_reached(s.relay))


SECRET_PATHS = [
    (redirect_elsewhere_then_refused, ()),
    (redirect_elsewhere_then_error, ()),
    (too_many_redirects, ()),
    (error_answer, ()),
    (error_answer_repeats_secrets, ()),
    (unreachable_proxy_with_password, ()),
    (malformed_proxy_with_password, ()),
    (plain_proxy_refuses, ()),
    (password_in_url, ()),
    (password_with_a_slash_in_url, ()),
    (password_in_unparsable_url, ()),
    (key_with_line_break, ()),
    (no_message, ()),
    (key_in_a_malformed_option, ()),
]


@pytest.mark.parametrize("build", params(SECRET_PATHS))
def test_key_never_shows(run_tool, stage, build):
    run_case(run_tool, stage, build)
