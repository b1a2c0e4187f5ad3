"""Run by test_retry.py inside `unshare --net --mount`: a name server on
127.0.0.1 that answers SERVFAIL for its first seconds and then gives the
relay stand-in's name, resolv.conf bind-mounted to name it, and two runs of
the executable: one without MIRDAX_RETRY_FOR while the server fails, one
with it. Prints what it saw; exits 0 when both runs did as they must.

    flaky_dns.py EXECUTABLE
"""

import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "portability"))
from conftest import clean_environment, command  # noqa: E402
from portability import DNS_NAME, dns_answer  # noqa: E402
from relay import Relay  # noqa: E402

FAILING_FOR = 2.5  # seconds


def serve(sock, started, queries):
    while True:
        try:
            query, peer = sock.recvfrom(512)
        except OSError:
            return
        queries.append(time.monotonic() - started)
        if time.monotonic() - started < FAILING_FOR:
            if len(query) >= 12:
                # The question echoed, SERVFAIL, no answers.
                flags = 0x8182
                sock.sendto(query[:2] + struct.pack(">H", flags) + query[4:], peer)
            continue
        answer = dns_answer(query)
        if answer:
            sock.sendto(answer, peer)


def run(binary, relay, env):
    proc = subprocess.run(command(binary, ["-url", f"http://{DNS_NAME}:{relay.port}",
                                           "-message", "hi"]),
                          env=clean_environment({"MIRDAX_KEY": "K-dns-SECRET", **env}),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr.decode()


def main(binary):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="korvenna-dns-"))
    resolv = scratch / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")
    resolv.chmod(0o644)
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    queries = []
    relay = Relay()
    threading.Thread(target=serve, args=(sock, time.monotonic(), queries), daemon=True).start()
    ok = True
    try:
        once = run(binary, relay, {})
        print("without MIRDAX_RETRY_FOR:", once)
        expected = (f'request: Post "http://{DNS_NAME}:{relay.port}/v1/send": '
                    f"Could not resolve host: {DNS_NAME}\n")
        ok &= once == (1, b"", expected) and relay.requests == []
        retried = run(binary, relay, {"MIRDAX_RETRY_FOR": "20s", "MIRDAX_DEBUG": "1"})
        print("with MIRDAX_RETRY_FOR=20s:", retried)
        ok &= retried[:2] == (0, b'{"status":"queued"}\n') and len(relay.requests) == 1
        ok &= (f"Could not resolve host: {DNS_NAME} [retried in" in retried[2])
        print(f"POSTs: {len(relay.requests)}, queries at: {[round(q, 1) for q in queries]}")
    finally:
        relay.stop()
        sock.close()
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        shutil.rmtree(scratch, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
