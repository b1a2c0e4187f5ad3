"""Whole runs under valgrind's memcheck, a successful send and failing ones:
no memory errors and no leaks. Needs an executable that is neither built
with the sanitizers (they replace the allocator memcheck watches) nor
static (memcheck cannot see a static glibc's allocator and misreads its
exit path); `make test-memcheck` builds one and runs this file."""

import contextlib
import os
import pathlib
import subprocess

import pytest

from conftest import BINARY, Reply, clean_environment
from tools import need

MEMCHECK = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite,indirect,possible",
            "--errors-for-leak-kinds=definite,indirect,possible"]


def dynamically_linked(path):
    try:
        with open(path, "rb") as f:
            return b"ld-linux" in f.read(4096)  # the program interpreter's name
    except OSError:
        return False  # no executable: every other test says so


pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("KORVENNA_SANITIZED")),
                       reason="built with the sanitizers"),
    pytest.mark.skipif(not dynamically_linked(BINARY), reason="a static executable"),
]


def sent_over_tls(tmp_path, relay, tls_relay, pki):
    (tmp_path / ".env").write_text(f"MIRDAX_KEY=K\nSSL_CERT_FILE={pki.ca}\n")
    return (["-message", "-", "-service", "ops", "-url", tls_relay.url("localhost")],
            b"Disk full\n", 0, b"")


def untrusted_certificate(tmp_path, relay, tls_relay, pki):
    url = tls_relay.url("localhost")
    return (["-key", "K", "-message", "m", "-url", url], b"", 1,
            f'request: Post "{url}/v1/send": SSL certificate problem: unable to get local '
            "issuer certificate (trust store: system directory /etc/ssl/certs)\n".encode())


def redirected_then_refused(tmp_path, relay, tls_relay, pki):
    relay.script(Reply(307, b"", {"Location": "/again"}), Reply(503, b" down for now \n"))
    return ["-key", "K", "-message", "m", "-url", relay.url()], b"", 1, b"error 503: down for now\n"


# Messages past the pages of a chunk, held in a huge page cut from a larger
# mapping: memcheck places mappings where the kernel would not, so the cut
# is checked on its unaligned side too.
def piped_past_a_chunk(tmp_path, relay, tls_relay, pki):
    return ["-key", "K", "-message", "-", "-url", relay.url()], b"x" * (100 << 10), 0, b""


def held_from_a_file(tmp_path, relay, tls_relay, pki):
    path = tmp_path / "message"
    path.write_bytes(b"y" * (1 << 20) + b"\n")
    return ["-key", "K", "-message", "-", "-url", relay.url()], path, 0, b""


@pytest.mark.parametrize("case", [sent_over_tls, untrusted_certificate, redirected_then_refused,
                                  piped_past_a_chunk, held_from_a_file],
                         ids=lambda case: case.__name__.replace("_", "-"))
def test_no_memory_errors_or_leaks(tmp_path, relay, tls_relay, pki, case):
    need("valgrind", group="memcheck")
    args, data, status, stderr = case(tmp_path, relay, tls_relay, pki)
    # A path is standard input as a regular file; bytes come through a pipe.
    with contextlib.ExitStack() as stack:
        stdin = {"input": data}
        if isinstance(data, pathlib.Path):
            stdin = {"stdin": stack.enter_context(open(data, "rb"))}
        proc = subprocess.run([*MEMCHECK, BINARY, *args], **stdin, capture_output=True,
                              env=clean_environment(), cwd=tmp_path, timeout=120)
    assert (proc.returncode, proc.stderr) == (status, stderr)
