"""The release executable alone, in a directory tree that holds nothing else."""

import contextlib
import os
import random
import shutil
import socket
import struct
import subprocess

import pytest

from conftest import BINARY, RUNNER, command, tls_relay_with
from relay import relay_fixtures

# A name only the tree's etc/hosts knows, so finding it shows the executable
# reads that file by itself.
HOSTS_NAME = "relay.korvenna.test"


def is_static(path):
    """True when the ELF file, of any class and byte order, asks for no
    program interpreter."""
    try:
        with open(path, "rb") as f:
            header = f.read(64)
            if header[:4] != b"\x7fELF" or header[4] not in (1, 2) or header[5] not in (1, 2):
                return False
            order = "<" if header[5] == 1 else ">"
            if header[4] == 2:
                phoff, = struct.unpack_from(order + "Q", header, 32)
                phentsize, phnum = struct.unpack_from(order + "HH", header, 54)
            else:
                phoff, = struct.unpack_from(order + "I", header, 28)
                phentsize, phnum = struct.unpack_from(order + "HH", header, 42)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except (OSError, struct.error):
        return False
    kinds = [struct.unpack_from(order + "I", table, i * phentsize)[0] for i in range(phnum)]
    return 3 not in kinds  # PT_INTERP


pytestmark = [
    pytest.mark.skipif(not is_static(BINARY), reason="the executable is not statically linked"),
    pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root"),
]


def chrooted(root, args):
    """The command that runs the tree's /korvenna, through a copy of the
    runner (a static emulator) when there is one, since nothing else is there."""
    shutil.copy(BINARY, root / "korvenna")
    runner = []
    if RUNNER:
        shutil.copy(shutil.which(RUNNER[0]), root / "runner")
        runner = ["/runner", *RUNNER[1:]]
    return [shutil.which("chroot") or "/usr/sbin/chroot", str(root),
            *command("/korvenna", args, runner=runner)]


_named_relay, named_relay = relay_fixtures(
    "named_relay", tls_relay_with("named", [f"DNS:{HOSTS_NAME}"]), "module")


@pytest.fixture
def jail(tmp_path, pki):
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    (root / "etc" / "hosts").write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOSTS_NAME}\n")
    shutil.copy(pki.ca, root / "ca.crt")
    return root


@pytest.mark.parametrize("host", ["localhost", HOSTS_NAME], ids=["localhost", "etc-hosts"])
def test_sends_over_https_from_an_empty_tree(jail, tls_relay, named_relay, host):
    relay = named_relay if host == HOSTS_NAME else tls_relay
    relay.reset()
    proc = subprocess.run(
        chrooted(jail, ["-url", relay.url(host), "-service", "ops",
                        "-message", "from a bare tree"]),
        env={"MIRDAX_KEY": "K", "SSL_CERT_FILE": "/ca.crt"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b'{"status":"queued"}\n', b"")
    [req] = relay.requests
    assert req.body == b'{"service":"ops","message":"from a bare tree"}'
    assert req.headers["authorization"] == "Bearer K"
    expected = ["ca.crt", "etc", "hosts", "korvenna", *(["runner"] if RUNNER else [])]
    assert sorted(p.name for p in jail.rglob("*")) == expected


@contextlib.contextmanager
def silent_name_server():
    """A UDP socket on port 53 that takes queries and answers none, on a loopback
    address that no other run on the machine is likely to hold at the time."""
    for _ in range(20):
        address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(1, 254)}"
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            silent.bind((address, 53))
        except OSError:
            silent.close()
            continue
        with silent:
            yield address
        return
    pytest.fail("no free loopback address for port 53")


@pytest.mark.slow
def test_a_silent_name_server_ends_with_the_time_limit(tmp_path):
    """The resolver runs beside the transfer, so a lookup that never ends does
    not hold the run past its 30 seconds."""
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    (root / "etc" / "nsswitch.conf").write_text("hosts: dns\n")
    with silent_name_server() as address:
        # Left alone, the resolver would wait 5 x 30 s per query.
        (root / "etc" / "resolv.conf").write_text(
            f"nameserver {address}\noptions timeout:30 attempts:5\n")
        proc = subprocess.run(
            chrooted(root, ["-url", f"http://{HOSTS_NAME}:9", "-message", "m"]),
            env={"MIRDAX_KEY": "K"}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr.startswith(
        f'request: Post "http://{HOSTS_NAME}:9/v1/send": Resolving timed out after '.encode())


def test_openssl_configuration_file_is_not_read(run_tool, tls_relay, pki, tmp_path):
    """Another system's OpenSSL configuration (its providers, its policies) is
    never applied to the OpenSSL built into the executable: this one, if read,
    asks for a provider that does not exist and makes OpenSSL refuse to work."""
    conf = tmp_path / "openssl.cnf"
    conf.write_text("config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = p\n"
                    "[p]\nnowhere = nowhere\n[nowhere]\nactivate = 1\n")
    tls_relay.reset()
    out = run_tool("-url", tls_relay.url("localhost"), "-message", "m",
                   env={"MIRDAX_KEY": "K", "SSL_CERT_FILE": str(pki.ca),
                        "OPENSSL_CONF": str(conf)})
    assert (out.status, out.stdout, out.err) == (0, b'{"status":"queued"}\n', "")


def test_version_names_every_bundled_library(jail):
    proc = subprocess.run(chrooted(jail, ["-version"]), env={}, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, b"")
    names = [line.split(b" ")[0] for line in proc.stdout.splitlines()]
    assert names == [b"korvenna", b"libcurl", b"OpenSSL", b"nghttp2", b"c-ares", b"zlib", b"brotli",
                     b"zstd"]
