import os
import pathlib
import shlex
import ssl
import subprocess
import sys
from dataclasses import dataclass

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from faults import RefusingProxy, Stage  # noqa: E402
from relay import Relay, Reply, relay_fixtures  # noqa: E402
from tools import need, scrubbed  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = os.environ.get("KORVENNA") or str(ROOT / "build" / "korvenna")
DEFAULT_URL = os.environ.get("KORVENNA_DEFAULT_URL", "https://api.mirdax.io")
# An emulator that runs an executable built for another machine, such as
# "qemu-aarch64-static"; it takes the program's argv[0] as qemu-user's -0 does.
RUNNER = shlex.split(os.environ.get("KORVENNA_RUNNER", ""))


def command(binary, args, argv0=None, runner=RUNNER):
    """The argument list that runs `binary` (through the runner when there is one)."""
    if runner:
        return [*runner, "-0", argv0 or binary, binary, *args]
    return [argv0 or binary, *args]



def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes 30 s or more, or sends hundreds of MiB")


def pytest_addoption(parser):
    parser.addoption("--one-row", action="store_true",
                     help="run only the first row of each test table (the emulated architectures)")


def pytest_collection_modifyitems(config, items):
    if not config.getoption("--one-row"):
        return
    seen, kept, dropped = set(), [], []
    for item in items:
        key = (item.path, item.originalname)
        (dropped if key in seen else kept).append(item)
        seen.add(key)
    config.hook.pytest_deselected(items=dropped)
    items[:] = kept


@dataclass
class Outcome:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")


def clean_environment(extra=None):
    env = {k: v for k, v in os.environ.items() if not scrubbed(k)}
    env.update(extra or {})
    return env


@pytest.fixture
def run_tool(tmp_path):
    """Runs the tool in an empty working directory with a scrubbed environment."""

    def run(*args, env=None, input=b"", cwd=None, timeout=60, argv0=None, stdin=None):
        full = command(BINARY, args, argv0)
        proc = subprocess.run(
            full, executable=None if RUNNER else BINARY,
            input=input if stdin is None else None, stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=clean_environment(env), cwd=cwd or tmp_path, timeout=timeout)
        return Outcome(proc.returncode, proc.stdout, proc.stderr)

    return run


_relay, relay = relay_fixtures("relay")


@pytest.fixture
def directory_fd(tmp_path):
    """A descriptor that fails on the first read (a directory)."""
    fd = os.open(tmp_path, os.O_RDONLY)
    yield fd
    os.close(fd)


@dataclass
class Pki:
    ca: pathlib.Path
    cert: pathlib.Path
    key: pathlib.Path
    directory: pathlib.Path

    def context(self, cert=None, key=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert or self.cert, key or self.key)
        return ctx

    def issue(self, name, sans, days=30, valid=None):
        """A certificate for `sans` signed by the throwaway CA. `valid`, a pair of
        times such as "20200101000000Z", replaces `days` with fixed dates."""
        d = self.directory
        key, csr, cert, ext = (d / f"{name}.key", d / f"{name}.csr", d / f"{name}.crt",
                               d / f"{name}.ext")
        ext.write_text("subjectAltName=" + ",".join(sans) + "\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
        if valid is None:
            openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", d / "ca.key",
                    "-CAcreateserial", "-out", cert, "-extfile", ext, "-days", str(days))
            return cert, key
        # Only `openssl ca` takes explicit dates, and it wants a database.
        (d / "index.txt").touch()
        if not (d / "serial").exists():
            (d / "serial").write_text("1000\n")
        (d / "ca.cnf").write_text(
            f"[ca]\ndefault_ca = test\n[test]\ndatabase = {d}/index.txt\nserial = {d}/serial\n"
            f"new_certs_dir = {d}\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
            "[any]\ncommonName = supplied\n")
        openssl("ca", "-batch", "-config", d / "ca.cnf", "-cert", self.ca, "-keyfile",
                d / "ca.key", "-in", csr, "-out", cert, "-extfile", ext,
                "-notext", "-startdate", valid[0], "-enddate", valid[1])
        return cert, key


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A throwaway CA and a server certificate for loopback names."""
    need("openssl")
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", d / "ca.key", "-out", d / "ca.crt", "-days", "30",
            "-subj", "/CN=korvenna test CA")
    p = Pki(d / "ca.crt", None, None, d)
    p.cert, p.key = p.issue("server", ["DNS:localhost", "DNS:*.localhost", "IP:127.0.0.1",
                                       "IP:::1"])
    return p


def tls_relay_with(name, sans, **dates):
    """Makes a TLS stand-in whose certificate, for `sans`, the throwaway CA
    signs; `dates` as for Pki.issue."""

    def make(request):
        pki = request.getfixturevalue("pki")
        return Relay(tls_context=pki.context(*pki.issue(name, sans, **dates)))

    return make


_tls_relay, tls_relay = relay_fixtures(
    "tls_relay", lambda request: Relay(tls_context=request.getfixturevalue("pki").context()))
_expired_relay, expired_relay = relay_fixtures(
    "expired_relay", tls_relay_with("expired", ["DNS:localhost"],
                                    valid=("20200101000000Z", "20200201000000Z")), "module")
# A valid certificate for another host name.
_elsewhere_relay, elsewhere_relay = relay_fixtures(
    "elsewhere_relay", tls_relay_with("elsewhere", ["DNS:elsewhere.test"]), "module")


@pytest.fixture(scope="module")
def refusing_proxy():
    proxy = RefusingProxy()
    yield proxy
    proxy.stop()


@pytest.fixture
def fresh_refusing_proxy(refusing_proxy):
    refusing_proxy.heads.clear()
    yield refusing_proxy


@pytest.fixture
def stage(request, relay, tmp_path, pki):
    return Stage(request, relay, tmp_path, pki)


__all__ = ["Reply", "DEFAULT_URL", "BINARY", "RUNNER", "command"]
