"""Real peers from Debian's packages for test_peers.py: squid (plain and
CONNECT, with basic auth), stunnel in front of squid as an https proxy,
microsocks for SOCKS5, nginx for TLS variants and redirects, nghttpd as an
origin that speaks only HTTP/2.

Names other than localhost must resolve without touching the machine, so
the tests run in a private network and mount namespace with a hosts file of
their own bind-mounted over /etc/hosts. Run as a program, this file makes
that namespace and runs pytest on test_peers.py inside it:

    peers.py [pytest arguments]

It exits 77 (skipped) where the namespace cannot be made, except in CI
(CI=true), where that is a failure.
"""

import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from relay import closed_port as free_port

HERE = pathlib.Path(__file__).resolve().parent
INSIDE = "KORVENNA_PEERS_NAMESPACE"
SKIPPED = 77

# Every name resolves to loopback, but only "localhost" and its subdomains
# count as loopback by name; the others go through a proxy when one is set.
HOSTS = """127.0.0.1 localhost
::1 localhost
127.0.0.1 relay.test api.relay.test other.test proxy.test
"""

PROGRAMS = {"squid": "/usr/sbin/squid", "stunnel": "/usr/bin/stunnel4",
            "microsocks": "/usr/bin/microsocks", "nginx": "/usr/sbin/nginx",
            "nghttpd": "/usr/sbin/nghttpd"}


def inside_namespace():
    return os.environ.get(INSIDE) == "1"


def wait_for_port(port, proc, log):
    for _ in range(200):
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited: {pathlib.Path(log).read_text()[-2000:]}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{proc.args[0]} did not listen on {port}")


def logged(path, text, start=0, seconds=10):
    """Whether `text` shows in the log at `path` after its first `start`
    characters; servers write an entry when a transaction ends, which can be
    just after the client has gone."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in path.read_text()[start:]:
            return True
        time.sleep(0.05)
    return False


def scratch_dir():
    """A directory the unprivileged users squid and nginx switch to can use."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="korvenna-peer-"))
    d.chmod(0o777)
    return d


class Peer:
    """A server process with a bounded run time, stopped by `stop`."""

    def __init__(self, args, port, directory, seconds=600):
        self.port, self.directory = port, directory
        self.log_path = directory / "output.log"
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["timeout", str(seconds), *args], stdout=self._log,
                                     stderr=subprocess.STDOUT)
        wait_for_port(port, self.proc, self.log_path)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._log.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def start_squid(user=None, password=None):
    """squid on 127.0.0.1; with `user`, only basic auth with that password
    passes. Its access log records each request's method and URL."""
    d = scratch_dir()
    port = free_port()
    auth = ""
    if user:
        hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                capture_output=True, text=True).stdout.strip()
        (d / "passwd").write_text(f"{user}:{hashed}\n")
        (d / "passwd").chmod(0o644)
        auth = (f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/passwd\n"
                "auth_param basic realm korvenna\nacl users proxy_auth REQUIRED\n"
                "http_access deny !users\n")
    (d / "squid.conf").write_text(
        f"http_port 127.0.0.1:{port}\npid_filename none\ncache_log {d}/cache.log\n"
        f"access_log stdio:{d}/access.log squid\ncache deny all\nshutdown_lifetime 0 seconds\n"
        f"coredump_dir {d}\npinger_enable off\ndns_nameservers 127.0.0.1\n{auth}"
        "http_access allow all\n")
    peer = Peer([PROGRAMS["squid"], "-N", "-f", str(d / "squid.conf"), "-n", f"korvenna{port}"],
                port, d)
    peer.url = f"http://127.0.0.1:{port}"
    peer.access_log = d / "access.log"
    return peer


def start_stunnel(target_port, cert, key):
    """stunnel on 127.0.0.1 as TLS in front of `target_port`."""
    d = scratch_dir()
    port = free_port()
    (d / "stunnel.conf").write_text(
        f"foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:{port}\n"
        f"connect = 127.0.0.1:{target_port}\ncert = {cert}\nkey = {key}\n")
    peer = Peer([PROGRAMS["stunnel"], str(d / "stunnel.conf")], port, d)
    return peer


def start_microsocks(user, password):
    d = scratch_dir()
    port = free_port()
    peer = Peer([PROGRAMS["microsocks"], "-i", "127.0.0.1", "-p", str(port), "-u", user,
                 "-P", password], port, d)
    return peer


def start_nginx(server_blocks):
    """nginx with the given server blocks; `{port}` in them is its port."""
    d = scratch_dir()
    port = free_port()
    (d / "nginx.conf").write_text(
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        f"pid {d}/nginx.pid;\nerror_log {d}/error.log;\nevents {{ worker_connections 64; }}\n"
        "http {\n"
        "  log_format peer '$request_method $request_uri $server_protocol auth=$http_authorization';\n"
        f"  access_log {d}/access.log peer;\n  client_body_temp_path {d};\n"
        f"  proxy_temp_path {d};\n  fastcgi_temp_path {d};\n  uwsgi_temp_path {d};\n"
        f"  scgi_temp_path {d};\n"
        + server_blocks.replace("{port}", str(port)) + "\n}\n")
    peer = Peer([PROGRAMS["nginx"], "-p", str(d), "-c", str(d / "nginx.conf")], port, d)
    peer.access_log = d / "access.log"
    return peer


def start_nghttpd(cert, key, body):
    """nghttpd, which speaks only HTTP/2 over TLS; it answers every request
    for /v1/send with 200 and `body`."""
    d = scratch_dir()
    port = free_port()
    (d / "v1").mkdir()
    (d / "v1" / "send").write_bytes(body)
    peer = Peer([PROGRAMS["nghttpd"], "--htdocs", str(d), "--verbose", "--address", "127.0.0.1",
                 str(port), str(key), str(cert)], port, d)
    return peer


def missing_programs():
    return [name for name, path in PROGRAMS.items() if not os.access(path, os.X_OK)]


def enter_namespace_and_run(args):
    """Re-runs this file inside `unshare --net --mount`; returns the status."""
    in_ci = os.environ.get("CI") == "true"
    missing = missing_programs()
    problem = None
    if missing:
        problem = f"missing {', '.join(missing)} (scripts/install-deps.sh peers installs them)"
    elif subprocess.run(["unshare", "--net", "--mount", "true"],
                        capture_output=True).returncode != 0:
        problem = "unshare --net --mount is not allowed here (needs root or user namespaces)"
    if problem:
        print(f"peers: {'FAILED' if in_ci else 'skipped'}: {problem}", file=sys.stderr)
        return 1 if in_ci else SKIPPED
    return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--",
                           sys.executable, __file__, *args],
                          env={**os.environ, INSIDE: "1"}).returncode


def run_inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = pathlib.Path(tempfile.mkdtemp(prefix="korvenna-hosts-")) / "hosts"
    hosts.write_text(HOSTS)
    hosts.chmod(0o644)
    hosts.parent.chmod(0o755)
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    try:
        return pytest.main(["-q", "-p", "no:cacheprovider", str(HERE / "test_peers.py"), *args])
    finally:
        subprocess.run(["umount", "/etc/hosts"], check=False)
        shutil.rmtree(hosts.parent, ignore_errors=True)


if __name__ == "__main__":
    if inside_namespace():
        sys.exit(run_inside(sys.argv[1:]))
    sys.exit(enter_namespace_and_run(sys.argv[1:]))
