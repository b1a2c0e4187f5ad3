"""The release executable alone, in a directory tree that holds nothing else."""

import os
import shutil
import socket
import struct
import subprocess

import pytest

from conftest import BINARY, tls_relay_with
from relay import relay_fixtures

# A name only the tree's etc/hosts knows, so finding it shows the executable
# reads that file by itself.
HOSTS_NAME = "relay.korvenna.test"


def is_static(path):
    """True when the ELF file asks for no program interpreter."""
    try:
        with open(path, "rb") as f:
            header = f.read(64)
            if header[:4] != b"\x7fELF" or header[4] != 2:
                return False
            phoff, = struct.unpack_from("<Q", header, 32)
            phentsize, phnum = struct.unpack_from("<HH", header, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    kinds = [struct.unpack_from("<I", table, i * phentsize)[0] for i in range(phnum)]
    return 3 not in kinds  # PT_INTERP


pytestmark = [
    pytest.mark.skipif(not is_static(BINARY), reason="the executable is not statically linked"),
    pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root"),
]


_named_relay, named_relay = relay_fixtures(
    "named_relay", tls_relay_with("named", [f"DNS:{HOSTS_NAME}"]), "module")


@pytest.fixture
def jail(tmp_path, pki):
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    (root / "etc" / "hosts").write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOSTS_NAME}\n")
    shutil.copy(pki.ca, root / "ca.crt")
    shutil.copy(BINARY, root / "korvenna")
    return root


@pytest.mark.parametrize("host", ["localhost", HOSTS_NAME], ids=["localhost", "etc-hosts"])
def test_sends_over_https_from_an_empty_tree(jail, tls_relay, named_relay, host):
    relay = named_relay if host == HOSTS_NAME else tls_relay
    relay.reset()
    proc = subprocess.run(
        [shutil.which("chroot") or "/usr/sbin/chroot", str(jail), "/korvenna", "-url", relay.url(host), "-service", "ops",
         "-message", "from a bare tree"],
        env={"MIRDAX_KEY": "K", "SSL_CERT_FILE": "/ca.crt"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b'{"status":"queued"}\n', b"")
    [req] = relay.requests
    assert req.body == b'{"service":"ops","message":"from a bare tree"}'
    assert req.headers["authorization"] == "Bearer K"
    assert sorted(p.name for p in jail.rglob("*")) == ["ca.crt", "etc", "hosts", "korvenna"]


@pytest.mark.slow
def test_a_silent_name_server_ends_with_the_time_limit(tmp_path):
    """The resolver runs beside the transfer, so a lookup that never ends does
    not hold the run past its 30 seconds."""
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    (root / "etc" / "nsswitch.conf").write_text("hosts: dns\n")
    # Left alone, the system's resolver would wait 5 x 30 s per query.
    (root / "etc" / "resolv.conf").write_text(
        "nameserver 127.0.0.77\noptions timeout:30 attempts:5\n")
    shutil.copy(BINARY, root / "korvenna")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.77", 53))  # takes queries, answers none
        proc = subprocess.run(
            [shutil.which("chroot") or "/usr/sbin/chroot", str(root), "/korvenna",
             "-url", f"http://{HOSTS_NAME}:9", "-message", "m"],
            env={"MIRDAX_KEY": "K"}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr.startswith(
        f'request: Post "http://{HOSTS_NAME}:9/v1/send": Resolving timed out after '.encode())
