"""A message from a regular file on standard input.

The fault table sends 256 MiB through a pipe, where the buffer grows as it
fills; a file of up to 2 MiB is read once, whole; a larger one is read in
place, in chunks as it is sent, and again for each hop.
"""

import hashlib
import time

import pytest

from conftest import Reply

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


@pytest.mark.slow
def test_256_mib_from_a_file_arrives_byte_for_byte(run_tool, relay, tmp_path):
    message, body = [], []
    for i in range(61):
        text, sent = PIECES[i % len(PIECES)]
        pad = PLAIN * (i % 5) + PLAIN[: i % len(PLAIN)]
        message += [pad, text]
        body += [pad, sent]
    block, sent_block = b"".join(message), b"".join(body)
    count = (256 << 20) // len(block)
    path = tmp_path / "message"
    path.write_bytes(block * count)
    expected = hashlib.sha256(b'{"service":"ops","message":"')
    for _ in range(count):
        expected.update(sent_block)
    expected.update(b'"}')
    length = len(b'{"service":"ops","message":""}') + len(sent_block) * count

    relay.script(Reply(digest=True))
    with open(path, "rb") as stdin:
        out = run_tool("-key", "K", "-service", "ops", "-message", "-", "-url", relay.url(),
                       stdin=stdin, timeout=120)
    assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")
    [req] = relay.requests
    assert int(req.headers["content-length"]) == req.length == length
    assert req.sha256 == expected.hexdigest()


# The second sending of the message: a 307's hop, or a new attempt after a 503.
RESENDS = {
    "redirect": ({"Location": "/next"}, 307, {}, "/next"),
    "retry": ({"Retry-After": "1"}, 503, {"MIRDAX_RETRY_FOR": "20s"}, "/v1/send"),
}


# A message of up to 2 MiB from a file is read once and held: a second
# sending sends it as first read. A larger one is read again for each
# sending, and a file rewritten in place meanwhile fails the run.
@pytest.mark.parametrize("how", RESENDS)
@pytest.mark.parametrize("size", [1000, 1 << 20, 3 << 20 | 5],
                         ids=["held-small", "held-huge-page", "streamed"])
def test_a_file_rewritten_between_sendings_is_sent_as_first_read_or_not_at_all(
        run_tool, relay, tmp_path, size, how):
    headers, status, env, path_again = RESENDS[how]
    path = tmp_path / "message"
    path.write_bytes(b"a" * size + b"\n")

    def rewrite_in_place():
        with open(path, "r+b") as f:
            f.seek(size - 1)
            f.write(b"b")

    relay.script(Reply(status=status, headers=headers, body=b"", on_request=rewrite_in_place),
                 Reply(digest=True))
    with open(path, "rb") as stdin:
        out = run_tool("-key", "K", "-message", "-", "-url", relay.url(), stdin=stdin, env=env)
    body = b'{"message":"' + b"a" * size + b'"}'
    if size + 1 <= 2 << 20:  # with its line feed
        assert (out.status, out.stdout, out.stderr) == (0, b'{"status":"queued"}\n', b"")
        first, again = relay.requests
        assert first.length == len(body)
        assert again.path == path_again and again.length == len(body)
        assert again.sha256 == hashlib.sha256(body).hexdigest()
        return
    assert (out.status, out.stdout, out.stderr) == (
        1, b"", b"read stdin: the file changed while it was sent\n")
    # The stand-in records a cut request once it has read to the end of what
    # arrived, which may be after the run has ended.
    deadline = time.monotonic() + 10
    while len(relay.requests) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    first, again = relay.requests
    assert first.length == len(body)
    # The body is abandoned at the chunk that changed.
    assert again.path == path_again and again.length < int(again.headers["content-length"])


@pytest.mark.slow
def test_message_over_4_gib_from_a_sparse_file_announces_its_whole_length(run_tool, relay,
                                                                          tmp_path):
    # The size does not fit in 32 bits: a 32-bit build that keeps a length in
    # a size_t announces it modulo 4 GiB. The relay reads the first MiB and
    # drops the connection, so nothing near 24 GiB is sent.
    size = (4 << 30) + 3
    path = tmp_path / "message"
    with open(path, "wb") as f:
        f.truncate(size - 3)
        f.seek(size - 3)
        f.write(b"end")
    head = b'{"service":"ops","message":"'
    length = len(head) + 6 * (size - 3) + 3 + len(b'"}')
    read = 1 << 20
    expected = head + b"\\u0000" * ((read - len(head)) // 6 + 1)

    relay.script(Reply(reset_after=read, digest=True))
    with open(path, "rb") as stdin:
        out = run_tool("-key", "K", "-service", "ops", "-message", "-", "-url", relay.url(),
                       stdin=stdin, timeout=600)
    assert out.status == 1 and out.err.startswith("request: "), out.err
    [req] = relay.requests
    assert int(req.headers["content-length"]) == length
    assert req.length == read
    assert req.sha256 == hashlib.sha256(expected[:read]).hexdigest()
