"""Runs the release executable in other Debian roots under the name service
settings of other distributions, with their NSS modules installed.

scripts/check-portability.sh starts it as root in a network namespace that
has only loopback and a host name of its own; it serves the relay stand-in
and a small DNS server on 127.0.0.1, then runs the executable chrooted into
each root once per `hosts:` line and name. Every run must send, or fail with
one line and status 1 where the name is one only an NSS module knows; a
signal, a hang or anything else fails the check.

    portability.py EXECUTABLE ROOT...
"""

import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "cli"))
from relay import Relay  # noqa: E402

DNS_NAME = "relay.dns.test"
HOSTS_NAME = "relay.hosts.test"
OWN_NAME = "korvenna-check"  # the namespace's host name, known to myhostname only
MDNS_NAME = "relay.local"

HOSTS_LINES = {
    "debian": "files dns",
    "fedora": "files myhostname resolve [!UNAVAIL=return] dns",
    "ubuntu": "files mdns4_minimal [NOTFOUND=return] dns",
    "arch": "mymachines resolve [!UNAVAIL=return] files myhostname dns",
}

DNS_UP = "127.0.0.1"
DNS_DOWN = "127.0.0.2"  # nothing listens there: each query is refused at once

# case, name, name server, whether the run must send (else it must fail to
# resolve, cleanly)
NAMES = [
    ("ip-literal", "127.0.0.1", DNS_UP, True),
    ("etc-hosts", HOSTS_NAME, DNS_UP, True),
    ("etc-hosts-no-dns", HOSTS_NAME, DNS_DOWN, True),
    ("localhost", "localhost", DNS_UP, True),
    ("dns", DNS_NAME, DNS_UP, True),
    ("own-name", OWN_NAME, DNS_UP, False),
    ("mdns", MDNS_NAME, DNS_UP, False),
]

RUN_LIMIT = 90  # seconds; the tool's own limit is 30
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


def dns_answer(query):
    """The answer to one query: DNS_NAME has 127.0.0.1 and no IPv6 address;
    every other name does not exist."""
    if len(query) < 12:
        return None
    ident, _, qdcount = struct.unpack_from(">HHH", query)
    if qdcount != 1:
        return None
    labels, at = [], 12
    while at < len(query) and query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    question_end = at + 5
    if question_end > len(query):
        return None
    qtype, = struct.unpack_from(">H", query, at + 1)
    name = ".".join(labels).lower()
    found = name == DNS_NAME
    answers = b""
    if found and qtype == 1:
        answers = struct.pack(">HHHIH4s", 0xC00C, 1, 1, 60, 4, socket.inet_aton("127.0.0.1"))
    flags = 0x8180 | (0 if found else 3)
    header = struct.pack(">HHHHHH", ident, flags, 1, 1 if answers else 0, 0, 0)
    return header + query[12:question_end] + answers


def serve_dns(sock):
    while True:
        try:
            query, peer = sock.recvfrom(512)
        except OSError:
            return
        answer = dns_answer(query)
        if answer:
            sock.sendto(answer, peer)


def check(root, relay, line, name, nameserver, must_send):
    (root / "etc" / "nsswitch.conf").write_text(
        f"passwd: files\ngroup: files\nhosts: {line}\nnetworks: files\n"
        "services: files\nprotocols: files\n")
    (root / "etc" / "resolv.conf").write_text(f"nameserver {nameserver}\n")
    relay.reset()
    url = f"http://{name}:{relay.port}"
    try:
        proc = subprocess.run(
            [CHROOT, str(root), "/korvenna", "-url", url, "-service", "ops", "-message", "m"],
            env={"MIRDAX_KEY": "K", "PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        return False, f"still running after {RUN_LIMIT} s"
    got = (proc.returncode, proc.stdout, proc.stderr)
    if proc.returncode < 0:
        return False, f"killed by signal {-proc.returncode}: {proc.stderr[-200:]!r}"
    if must_send:
        ok = got == (0, b'{"status":"queued"}\n', b"") and len(relay.requests) == 1
        return ok, "sends" if ok else f"status {got[0]}: {got[2]!r}"
    lines = proc.stderr.splitlines()
    expected = f'request: Post "{url}/v1/send": Could not resolve host: {name}'.encode()
    ok = got[:2] == (1, b"") and lines == [expected] and not relay.requests
    return ok, ("fails: Could not resolve host" if ok else
                f"status {got[0]}, stdout {got[1]!r}, stderr {got[2]!r}")


def main():
    binary = pathlib.Path(sys.argv[1])
    roots = [pathlib.Path(p) for p in sys.argv[2:]]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    socket.sethostname(OWN_NAME)
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((DNS_UP, 53))
    threading.Thread(target=serve_dns, args=(dns,), daemon=True).start()
    relay = Relay()
    failed = 0
    try:
        for root in roots:
            shutil.copy(binary, root / "korvenna")
            (root / "etc" / "hosts").write_text(
                f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {HOSTS_NAME}\n")
            (root / "etc" / "resolv.conf").unlink(missing_ok=True)
            for distribution, line in HOSTS_LINES.items():
                for case, name, nameserver, must_send in NAMES:
                    ok, what = check(root, relay, line, name, nameserver, must_send)
                    failed += not ok
                    print(f"{'ok  ' if ok else 'FAIL'} {root.name:10} {distribution:7} "
                          f"{case:17} {what}", flush=True)
    finally:
        relay.stop()
        dns.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
