import pytest

from conftest import Reply

BAD_UTF8 = (b"a\xff b\xc3( \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x98\x80 "
            b"\xf0\x9f\x98")
BAD_UTF8_SENT = ("a\\ufffd b\\ufffd( \\ufffd\\ufffd \\ufffd\\ufffd \\ufffd\\ufffd\\ufffd "
                 "\\ufffd\\ufffd\\ufffd\\ufffd \U0001F600 \\ufffd\\ufffd\\ufffd").encode()

BODIES = [
    # args, environment, standard input, raw body
    (["-template", "t", "-format", "f", "-message", "m", "-subject", "s", "-destination", "d",
      "-service", "ops"], {}, b"",
     b'{"service":"ops","destination":"d","subject":"s","message":"m","format":"f",'
     b'"template":"t"}', "field-order"),
    (["-service", "ops", "-message", "Disk full"], {}, b"",
     b'{"service":"ops","message":"Disk full"}', "service-and-message"),
    (["-message", "m", "-service=", "-format="], {}, b"", b'{"message":"m"}', "only-message"),
    (["-service", "ops", "-message", "Disk <90%> & rising", "-format", "html"], {}, b"",
     b'{"service":"ops","message":"Disk \\u003c90%\\u003e \\u0026 rising","format":"html"}',
     "html-characters"),
    (["-message", 'say "hi" \\ /bye/'], {}, b"", b'{"message":"say \\"hi\\" \\\\ /bye/"}',
     "quote-and-backslash"),
    (["-message", "\b\f\n\r\t"], {}, b"", b'{"message":"\\b\\f\\n\\r\\t"}', "short-escapes"),
    (["-message", "\x01\x1b\x1f\x7f "], {}, b"", b'{"message":"\\u0001\\u001b\\u001f\x7f "}',
     "other-controls"),
    (["-message", "-"], {}, b"a\x00b", b'{"message":"a\\u0000b"}', "nul-from-stdin"),
    (["-message", "a\u2028b\u2029c \u0085\u00e9\u2713\U0001F600"], {}, b"",
     b'{"message":"a\\u2028b\\u2029c ' + "\u0085\u00e9\u2713\U0001F600".encode() + b'"}',
     "line-separators-and-other-unicode"),
    (["-message", "-"], {}, BAD_UTF8 + b"\n", b'{"message":"' + BAD_UTF8_SENT + b'"}',
     "invalid-utf8-from-stdin"),
    ([b"-service=\xfe<", "-message", "m"], {}, b"", b'{"service":"\\ufffd\\u003c","message":"m"}',
     "invalid-utf8-in-option"),
    (["-message", "hi\n"], {}, b"", b'{"message":"hi\\n"}', "option-keeps-line-feed"),
    ([], {"MIRDAX_MESSAGE": "hi\n\n", "MIRDAX_SUBJECT": " s "}, b"",
     b'{"subject":" s ","message":"hi\\n\\n"}', "variable-keeps-line-feeds"),
    (["-message", "-"], {}, b"<" * (1 << 20) + b"\n",
     b'{"message":"' + b"\\u003c" * (1 << 20) + b'"}', "large"),
]


@pytest.mark.parametrize("args,env,data,body", [r[:4] for r in BODIES],
                         ids=[r[4] for r in BODIES])
def test_request_body(run_tool, relay, args, env, data, body):
    out = run_tool("-url", relay.url(), "-key", "K", *args, env=env, input=data)
    assert (out.status, out.stderr) == (0, b"")
    [req] = relay.requests
    assert (req.method, req.path) == ("POST", "/v1/send")
    assert req.headers["authorization"] == "Bearer K"
    assert req.headers["content-type"] == "application/json"
    assert req.headers["content-length"] == str(len(body))
    assert "transfer-encoding" not in req.headers
    assert req.body == body


@pytest.mark.parametrize("key", ["K", "a b\tc", " padded ", "\u043a\u043b\u044e\u0447"],
                         ids=["plain", "inner-space-and-tab", "padded", "non-ascii"])
def test_key_is_sent_verbatim(run_tool, relay, key):
    out = run_tool("-url", relay.url(), "-key", key, "-message", "m")
    assert (out.status, out.stderr) == (0, b"")
    # Header values reach the stand-in decoded as Latin-1.
    sent = relay.requests[0].headers["authorization"].encode("latin-1")
    assert sent == b"Bearer " + key.encode()


@pytest.mark.parametrize("suffix,path", [
    ("", "/v1/send"),
    ("/", "/v1/send"),
    ("////", "/v1/send"),
    ("/api/", "/api/v1/send"),
    ("/api///", "/api/v1/send"),
    ("/a//b", "/a//b/v1/send"),
    ("/api?x=1/", "/api?x=1/v1/send"),
    ("?x=1", "/?x=1/v1/send"),
    ("/api#part", "/api"),
], ids=["bare", "slash", "slashes", "path", "path-slashes", "inner-slashes", "query",
        "query-without-path", "fragment"])
def test_send_url(run_tool, relay, suffix, path):
    out = run_tool("-url", relay.url() + suffix, "-key", "K", "-message", "m")
    assert (out.status, out.stderr) == (0, b"")
    [req] = relay.requests
    assert (req.method, req.path) == ("POST", path)


@pytest.mark.parametrize("base,diagnostic", [
    ("/", 'request: Post "/v1/send": unsupported protocol scheme ""'),
    ("///", 'request: Post "/v1/send": unsupported protocol scheme ""'),
    ("relay/", 'request: Post "relay/v1/send": unsupported protocol scheme ""'),
    ("ftp://127.0.0.1:1/", 'request: Post "ftp://127.0.0.1:1/v1/send": '
                           'unsupported protocol scheme "ftp"'),
], ids=["slash", "slashes", "relative", "ftp"])
def test_url_without_usable_scheme(run_tool, base, diagnostic):
    out = run_tool("-url", base, "-key", "K", "-message", "m")
    assert (out.status, out.stdout, out.stderr) == (1, b"", diagnostic.encode() + b"\n")


@pytest.mark.parametrize("base,url", [
    ("http://", "http:/v1/send"),
    ("http:", "http:/v1/send"),
    ("https:///", "https:/v1/send"),
    ("http:/relay", "http:/relay/v1/send"),
], ids=["empty-authority", "scheme-only", "https-slashes", "path-as-host"])
def test_url_without_host(run_tool, relay, base, url):
    # The stand-in is the proxy for both schemes: a request for any host would reach it.
    out = run_tool("-url", base, "-key", "K", "-message", "m",
                   env={"HTTP_PROXY": relay.url(), "HTTPS_PROXY": relay.url()})
    assert (out.status, out.stdout, out.stderr) == (
        1, b"", f'request: Post "{url}": no host in URL\n'.encode())
    assert relay.requests == []


ANSWERS = [
    # reply, exit status, standard output, standard error
    (Reply(202, b'  {"id":"m-1"}\n'), 0, b'{"id":"m-1"}\n', b"", "accepted"),
    (Reply(202, b""), 0, b"\n", b"", "accepted-empty"),
    (Reply(202, b" \t\r\n\x0b\x0c "), 0, b"\n", b"", "accepted-white-space"),
    (Reply(202, "\u00a0\u2003\u0085ok\u3000\u2029".encode()), 0, b"ok\n", b"",
     "unicode-white-space"),
    (Reply(202, b"\x85ok\xa0"), 0, b"\x85ok\xa0\n", b"", "lone-bytes-are-not-white-space"),
    (Reply(202, b"\nline one\n\n line two\n"), 0, b"line one\n\n line two\n", b"",
     "inner-line-breaks"),
    (Reply(200, b'{"ok":true}'), 1, b"", b'error 200: {"ok":true}\n', "200"),
    (Reply(201, b" created \n"), 1, b"", b"error 201: created\n", "201"),
    (Reply(204, b""), 1, b"", b"error 204: \n", "204"),
    (Reply(400, b"\xff bad \xff"), 1, b"", b"error 400: \xff bad \xff\n", "raw-bytes"),
    (Reply(500, b"  boom\nat line 2 \r\n"), 1, b"", b"error 500: boom\nat line 2\n",
     "500-multi-line"),
    (Reply(503, b"busy", headers={"Retry-After": "1"}), 1, b"", b"error 503: busy\n",
     "503-retry-after"),
    (Reply(400, b"\x1b]0;title\x07\x1b[2J bad\r\nline\rover\tend"), 1, b"",
     b"error 400: \\x1b]0;title\\x07\\x1b[2J bad\r\nline\\x0dover\tend\n", "c0-controls-escaped"),
    (Reply(400, b"\xc2\x9b31m \x9b \x00\x7f \xe9"), 1, b"",
     b"error 400: \\u009b31m \\x9b \\x00\\x7f \xe9\n", "c1-controls-escaped"),
    (Reply(202, b"\x1b[31mred\x00\x9b"), 0, b"\x1b[31mred\x00\x9b\n", b"",
     "accepted-answer-byte-for-byte"),
]


@pytest.mark.parametrize("reply,status,stdout,stderr", [r[:4] for r in ANSWERS],
                         ids=[r[4] for r in ANSWERS])
def test_answer(run_tool, relay, reply, status, stdout, stderr):
    relay.script(reply, Reply(202, b"second attempt"))
    out = run_tool("-url", relay.url(), "-key", "K", "-message", "m")
    assert (out.status, out.stdout, out.stderr) == (status, stdout, stderr)
    assert len(relay.requests) == 1


def test_message_from_a_file_is_read_again_for_a_307(run_tool, relay, tmp_path):
    # A multibyte character across the edge of the first 1 MiB read.
    text = b"a" * ((1 << 20) - 1) + "\u00e9<".encode()
    (tmp_path / "input").write_bytes(text + b"\n\n")
    body = b'{"message":"' + text[:-1] + b'\\u003c"}'
    relay.script(Reply(307, b"", {"Location": "/again"}), Reply())
    with open(tmp_path / "input", "rb") as stdin:
        out = run_tool("-url", relay.url(), "-key", "K", "-message", "-", stdin=stdin)
    assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")
    assert [(r.path, r.headers["content-length"], r.body) for r in relay.requests] == [
        ("/v1/send", str(len(body)), body), ("/again", str(len(body)), body)]
