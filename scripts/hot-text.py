#!/usr/bin/python3
"""Writes cmake/hot-text.ld: the code a send runs and its data, gathered.

A plain-HTTP send runs about 600 KiB of the static executable's 4 MiB of
code, spread over the whole of it: libc's start-up and string functions, our
own code, libcurl. Each 64 KiB stretch it enters costs a page fault (the
kernel maps the pages around a fault along with it), and a fault costs far
more than the code it maps on a virtual machine. The linker script this
writes puts the input sections that a send runs into one output section
before the rest of the code, the plain send's first, then what TLS adds, so
that a run enters a handful of stretches instead of twenty. The data of
the same inputs is gathered the same way, each kind before the rest of its
kind: a variable written at start costs a page fault of its own when it
sits among the data that no send touches.

It runs the executable under callgrind against loopback servers that answer
202 (a short message and a 1 MiB one from a file over HTTP, a short one over
HTTPS with a throwaway CA from the openssl CLI; with a length and a kept
connection, or chunked and closed); takes the functions that ran, and those
every run enters where callgrind does not see them;
finds the input section of each in the link map (BUILD/korvenna.map, written
by every static build); and names those sections by archive member, which is
what stays the same from one build to the next and across machines (a name
that matches nothing is no error to the linker).

    scripts/hot-text.py BUILD_DIR [OUTPUT]

Needs valgrind and openssl. Run it again (`make hot-text`) after a change
that moves much of the work of a send to other functions; a stale script only
costs speed.
"""

import bisect
import http.server
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading

# glibc's string functions come in variants that the processor's features
# pick at start-up (an IFUNC symbol chooses); under callgrind other ones run
# than on the machine. For each such function that ran, the variants most
# x86-64 machines pick go first: AVX2, AVX-512 and EVEX ones (X-avx*.o,
# X-evex*.o beside X.o), but not those for processors with transactional
# memory (X-*-rtm.o), which few have turned on. Other machines' libc has no
# such members.
SIBLINGS = ("avx", "evex")
UNLIKELY = "rtm"


# Code that a run enters and callgrind may not see: crtbegin's, which runs
# before it takes over; the vDSO's set-up (valgrind offers none); and
# libcurl's for a connection left idle after the answer and for a TLS
# handshake that waits for the socket, which timing decides.
UNSEEN = ("frame_dummy", "_dl_new_object", "_dl_setup_hash", "_dl_lookup_symbol_x",
          "Curl_conn_ev_data_idle", "Curl_ssl_get_select_socks", "ssl_cf_get_select_socks")


# Members with no code that every send reads or writes: libc's tables and
# variables that the start-up, printf and stdio use. Their variables go in
# front of those of the members whose code ran, and their constants behind
# them, C-ctype.o's last: a send reads only the start of its 56 KiB. Found
# with `perf record -e page-faults -d` on a small send.
DATA_ONLY = ("libc.a:environ.o", "libc.a:stdio.o", "libc.a:enbl-secure.o",
             "libc.a:single_threaded.o", "libc.a:vars.o", "libc.a:stdfiles.o",
             "libc.a:dl-rseq-symbols.o", "libc.a:dl-debug-symbols.o", "libc.a:reg-printf.o",
             "libc.a:reg-modifier.o", "libc.a:reg-type.o", "libc.a:lowlevellock.o",
             "libc.a:itoa-digits.o", "libc.a:C-numeric.o", "libc.a:C-ctype.o")


class Answer(http.server.BaseHTTPRequestHandler):
    """An answer with its length that keeps the connection, as most
    services send."""
    protocol_version = "HTTP/1.1"
    chunked = False

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        while length > 0:
            length -= len(self.rfile.read(min(length, 1 << 16)))
        body = b'{"status":"queued"}\n'
        self.send_response(202)
        self.send_header("Content-Type", "application/json")
        if self.chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.chunked:
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        else:
            self.wfile.write(body)


class ChunkedAnswer(Answer):
    """A chunked answer that closes the connection, as a service behind a
    proxy often sends."""
    chunked = True


def throwaway_ca(work):
    """A CA and a certificate for 127.0.0.1 that it signed, from the openssl CLI."""
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.crt", "-days", "1",
            "-subj", "/CN=hot-text CA")
    openssl("req", "-new", *curve, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    with open(os.path.join(work, "server.ext"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "1", "-extfile", "server.ext")


def functions_run(executable, work):
    """The (mangled) names of the functions that ran in the sends, in the
    order they first ran, after those of UNSEEN, with the addresses of the
    instructions of each that ran: a short message and a 1 MiB one from a
    file over HTTP (the answer to the second chunked), then a short one over
    HTTPS; and how many of them the HTTP sends ran. Callgrind merges local
    functions of one name from different objects (with no debugging
    information to tell them apart); the addresses tell which copy ran."""
    message = os.path.join(work, "message.txt")
    with open(message, "wb") as f:
        line = b"Disk full on /var: 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ \"quoted\"\n"
        f.write((line * ((1 << 20) // len(line) + 1))[: 1 << 20])
    throwaway_ca(work)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    chunked = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ChunkedAnswer)
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work, "server.crt"), os.path.join(work, "server.key"))
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    http_url = f"http://127.0.0.1:{plain.server_address[1]}"
    chunked_url = f"http://127.0.0.1:{chunked.server_address[1]}"
    https_url = f"https://127.0.0.1:{secure.server_address[1]}"
    runs = [(["-message", "Disk full on /var", "-url", http_url], None),
            (["-message", "-", "-url", chunked_url], message),
            (["-message", "Disk full on /var", "-url", https_url], None)]
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MIRDAX_", "SSL_CERT_")) and not k.lower().endswith("_proxy")}
    env["SSL_CERT_FILE"] = os.path.join(work, "ca.crt")
    names = list(UNSEEN)
    ran = {name: set() for name in names}
    for server in (plain, chunked, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for number, (arguments, stdin) in enumerate(runs):
            out = os.path.join(work, f"callgrind.{number}")
            with open(stdin or os.devnull, "rb") as given:
                subprocess.run(
                    ["valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=yes",
                     "--compress-pos=no", f"--callgrind-out-file={out}", executable,
                     "-key", "hot-text",
                     "-service", "ops", *arguments],
                    stdin=given, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                    cwd=work, check=True, timeout=300)
            known = {}  # callgrind's number for each name
            current = None
            for line in open(out, encoding="utf-8", errors="replace"):
                found = re.match(r"^(c?)fn=\((\d+)\)(?: (\S+))?", line)
                if found:
                    if found.group(3):
                        known[found.group(2)] = found.group(3)
                    if not found.group(1):
                        current = known.get(found.group(2))
                        if current is not None and current not in ran:
                            names.append(current)
                            ran[current] = set()
                    continue
                at = re.match(r"^0x([0-9a-f]+) ", line)
                if at and current:
                    ran[current].add(int(at.group(1), 16))
            if number == 1:
                plain_only = len(names)
    finally:
        for server in (plain, chunked, secure):
            server.shutdown()
    return names, ran, plain_only


def input_sections(link_map):
    """(start, size, section, object) of every input section of code."""
    sections = []
    pending = None
    for line in open(link_map, encoding="utf-8", errors="replace"):
        whole = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$", line)
        if whole:
            sections.append((int(whole.group(2), 16), int(whole.group(3), 16), whole.group(1),
                             whole.group(4)))
            pending = None
            continue
        name = re.match(r"^ (\.text\S*)$", line)
        if name:
            pending = name.group(1)
            continue
        rest = re.match(r"^\s{16}0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$", line)
        if rest and pending:
            sections.append((int(rest.group(1), 16), int(rest.group(2), 16), pending,
                             rest.group(3)))
        pending = None
    return sorted(s for s in sections if s[1] > 0 and s[0] > 0)


def symbol_addresses(executable):
    """The addresses of each symbol (a local one may have a copy in each
    object), and the names of the IFUNC ones."""
    addresses = {}
    chooses = set()
    listing = subprocess.run(["nm", executable], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            addresses.setdefault(fields[2], set()).add(int(fields[0], 16))
            if fields[1] == "i":
                chooses.add(fields[2])
    return addresses, chooses


def member_of(obj):
    """(archive, member) of an archive member's name in the link map."""
    found = re.match(r"^(?:.*/)?([^/(]+)\(([^)]+)\)$", obj)
    return found.groups() if found else None


def patterns(obj, chooses, members):
    """The linker's names for an input file: ARCHIVE:MEMBER or the object,
    and when it holds an IFUNC symbol, its likely variants' members among
    `members`, those of the link."""
    member = member_of(obj)
    if not member:
        return ["*" + os.path.basename(obj)]
    archive, name = member
    found = [f"*{archive}:{name}"]
    if chooses:
        stem = name.removesuffix(".o")
        found += [f"*{archive}:{other}" for other in sorted(members.get(archive, ()))
                  if any(other.startswith(f"{stem}-{variant}") for variant in SIBLINGS)
                  and UNLIKELY not in other.removesuffix(".o").split("-")]
    return found


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: scripts/hot-text.py BUILD_DIR [OUTPUT]")
    build = sys.argv[1]
    output = sys.argv[2] if len(sys.argv) == 3 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "hot-text.ld")
    executable = os.path.join(build, "korvenna")
    link_map = os.path.join(build, "korvenna.map")
    if not os.path.exists(link_map):
        sys.exit(f"hot-text: no {link_map}: only the static build (STATIC=ON) writes one")
    with tempfile.TemporaryDirectory() as work:
        names, ran, plain_only = functions_run(os.path.abspath(executable), work)

    sections = input_sections(link_map)
    members = {}
    for *_, obj in sections:
        if member_of(obj):
            archive, name = member_of(obj)
            members.setdefault(archive, set()).add(name)
    starts = [s[0] for s in sections]
    addresses, chooses = symbol_addresses(executable)
    wanted = {}  # pattern -> its section names
    plain = {}  # pattern -> its section names that the HTTP sends ran
    for count, name in enumerate(names):
        # Where callgrind saw no instruction of it (UNSEEN), every copy.
        found = ran[name] or addresses.get(re.sub(r"'\d+$", "", name), set())
        name = re.sub(r"'\d+$", "", name)
        for address in sorted(found):
            at = bisect.bisect_right(starts, address) - 1
            if at < 0 or address >= sections[at][0] + sections[at][1]:
                continue
            _, _, section, obj = sections[at]
            for number, name_pattern in enumerate(patterns(obj, name in chooses, members)):
                # Each variant has its own name for its code's section.
                kind = section if number == 0 else ".text.*"
                wanted.setdefault(name_pattern, set()).add(kind)
                if count < plain_only:
                    plain.setdefault(name_pattern, set()).add(kind)

    # The plain sends' code first, then what TLS adds, of a member too where
    # its functions have sections of their own; sorted by name within each,
    # so that the script stays the same from one run to the next.
    code = [(p, plain[p]) for p in sorted(plain)]
    code += [(p, wanted[p] - plain.get(p, set())) for p in sorted(wanted)]
    lines = [
        "/* Written by scripts/hot-text.py: the input sections a send runs, gathered",
        "   and its data before the rest, so that a run enters few pages of them. */",
        "SECTIONS",
        "{",
        "  .text.hot :",
        "  {",
        # _fini, which every run calls on its way out, is crti.o's prologue
        # and crtn.o's epilogue, back to back as in the .fini they leave:
        # there, past the rest of the code, it cost a run a fault and a page
        # of page table of its own. At the start of a section aligned for
        # either, they lie as they would in .fini.
        "    *crti.o(.fini)",
        "    *crtn.o(.fini)",
    ]
    lines += [f"    {p}({' '.join(sorted(sections))})" for p, sections in code if sections]
    lines += ["  }", "}", "INSERT BEFORE .text;"]
    # Only the HTTP sends' data: a merged section of strings is placed as
    # one, and TLS's would spread those of a plain send over more pages.
    # Each kind goes before the rest of its kind, so that the linker takes
    # these inputs for it first: the constants; those written once at start
    # (still read-only after it); then the variables, after the GOT, which
    # the start-up writes; then the zeroed ones, from the page the kernel
    # zeroes the end of at start. The constants open a 2 MiB stretch of
    # their own: every such stretch a process touches costs it a page of
    # page table (some 20 us on a virtual machine), and from there the data
    # fits in one on every release architecture but i686, whose unwind
    # tables alone take 1.3 MiB. The jump also keeps the constants out of
    # the code's executable segment, which they would otherwise end.
    data_only = ["*" + member for member in DATA_ONLY]
    hot_data = [p for p in sorted(plain) if p not in data_only]
    for section, inputs, before, members in (
            (".rodata.hot", ".rodata .rodata.*", ".rodata", hot_data + data_only),
            (".data.rel.ro.hot", ".data.rel.ro .data.rel.ro.*", ".data.rel.ro",
             data_only + hot_data),
            (".data.hot", ".data .data.*", ".data", data_only + hot_data),
            (".bss.hot", ".bss .bss.* COMMON", ".bss", data_only + hot_data)):
        align = " ALIGN(0x200000)" if section == ".rodata.hot" else ""
        lines += ["", "SECTIONS", "{", f"  {section}{align} :", "  {"]
        lines += [f"    {p}({inputs})" for p in members]
        lines += ["  }", "}", f"INSERT BEFORE {before};"]
    lines += [""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print(f"hot-text: {len(wanted)} inputs, {len(names)} functions -> {output}")


if __name__ == "__main__":
    main()
