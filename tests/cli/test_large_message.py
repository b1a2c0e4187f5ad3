"""A large message read from standard input arrives byte for byte."""

import hashlib

import pytest

# Pieces of a message and their form in the body: every kind of byte the body
# changes, between plain runs of varying length so that escapes fall at every
# offset of the buffers the body is sent in.
PIECES = [
    (b'"quoted"', b'\\"quoted\\"'),
    (b"<tag>&", b"\\u003ctag\\u003e\\u0026"),
    (b"line\n", b"line\\n"),
    (b"tab\t", b"tab\\t"),
    (b"caf\xc3\xa9", b"caf\xc3\xa9"),
    (b"\xff", b"\\ufffd"),
    (b"\x01", b"\\u0001"),
]
PLAIN = b"The quick brown fox jumps over the lazy dog 0123456789. "
SIZE = 256 << 20


def large_message():
    message, body = [], []
    for i in range(61):
        text, sent = PIECES[i % len(PIECES)]
        pad = PLAIN * (i % 5) + PLAIN[: i % len(PLAIN)]
        message += [pad, text]
        body += [pad, sent]
    block, sent_block = b"".join(message), b"".join(body)
    count = SIZE // len(block)
    return block * count, b'{"service":"ops","message":"' + sent_block * count + b'"}'


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    message, body = large_message()
    path = tmp_path_factory.mktemp("large") / "message"
    path.write_bytes(message)
    return path, len(body), hashlib.sha256(body).hexdigest()


@pytest.mark.parametrize("source", ["pipe", "file"])
def test_large_message_from_stdin_arrives_byte_for_byte(run_tool, relay, large, source):
    path, length, digest = large
    args = ("-key", "K", "-service", "ops", "-message", "-", "-url", relay.url())
    if source == "pipe":
        out = run_tool(*args, input=path.read_bytes(), timeout=120)
    else:
        with open(path, "rb") as stdin:
            out = run_tool(*args, stdin=stdin, timeout=120)
    assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")
    [req] = relay.requests
    assert int(req.headers["content-length"]) == length
    assert (len(req.body), hashlib.sha256(req.body).hexdigest()) == (length, digest)
