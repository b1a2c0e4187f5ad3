"""Turns bench/run.sh's measurements into results.md and results.png.

    report.py RESULTS_DIR OUT_DIR CURL_VERSION SYSTEM_CERTS KORVENNA BEFORE [README]

BEFORE is "" for a plain run; otherwise the executable timed beside
KORVENNA, and results.md compares the two. With README, the tables between
its bench markers are replaced too.
"""

import pathlib
import statistics
import subprocess
import sys

results, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
curl_version, system_certs = sys.argv[3], sys.argv[4]
binary, before = sys.argv[5], sys.argv[6]
readme = pathlib.Path(sys.argv[7]) if len(sys.argv) > 7 else None

# name, label, chart label, targets: time ratio to curl ("curl") and to the
# floor ("floor"), peak memory ratio to curl ("memory"), peak in MiB ("peak")
ROWS = [
    ("http", "Small message, HTTP", "small, HTTP", {"curl": 0.35, "floor": 1.25, "memory": 0.5}),
    ("testca", "Small message, HTTPS, test CA only", "small, HTTPS\\ntest CA",
     {"curl": 0.55, "floor": 1.05}),
    ("system", "Small message, HTTPS, system store + test CA", "small, HTTPS\\nsystem store",
     {"curl": 0.30}),
    ("large1", "1 MiB message, HTTP", "1 MiB, HTTP", {"floor": 1.5}),
    ("large1multibyte", "1 MiB message in Cyrillic, CJK and emoji, HTTP",
     "1 MiB multibyte,\\nHTTP", {"floor": 1.5}),
    ("large64", "64 MiB message, HTTP", "64 MiB, HTTP", {}),
    ("large256", "256 MiB message, HTTP", "256 MiB, HTTP", {"curl": 1.0, "floor": 1.5, "peak": 32}),
]


def peak_mib(name):
    return int((results / f"{name}.rss").read_text()) / 1024


def measured(name):
    """Median run time (s), number of runs, peak memory (MiB)."""
    times = [float(t) for t in (results / f"{name}.times").read_text().split()]
    rss = peak_mib(name) if (results / f"{name}.rss").exists() else None
    return statistics.median(times), len(times), rss


def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def check(value, target, unit="x"):
    return f"≤ {target:g}{unit} {'✓' if value <= target else '✗'}"


lines = [
    "| Case | korvenna | curl | floor | ÷ curl | ÷ floor | targets "
    "| korvenna peak | curl peak | floor peak | memory ÷ curl |",
    "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|",
]
chart = []
for name, label, short, targets in ROWS:
    k_time, _, k_rss = measured(f"{name}-k")
    c_time, _, c_rss = measured(f"{name}-c")
    f_time, _, f_rss = measured(f"{name}-f")
    ratios = {"curl": k_time / c_time, "floor": k_time / f_time, "memory": k_rss / c_rss}
    verdicts = [f"{'time ÷ ' + kind if kind != 'memory' else 'memory ÷ curl'} "
                f"{check(ratios[kind], targets[kind])}"
                for kind in ("curl", "floor", "memory") if kind in targets]
    if "peak" in targets:
        verdicts.append(f"peak {check(k_rss, targets['peak'], ' MiB')}")
    lines.append(
        f"| {label} | {ms(k_time)} | {ms(c_time)} | {ms(f_time)} | {ratios['curl']:.2f}x "
        f"| {ratios['floor']:.2f}x | {'; '.join(verdicts)} | {k_rss:.1f} MiB | {c_rss:.1f} MiB "
        f"| {f_rss:.1f} MiB | {ratios['memory']:.2f}x |")
    chart.append((short, ratios["curl"], ratios["floor"], ratios["memory"]))

dir_time, _, _ = measured("system-k")
bundle_time, _, _ = measured("bundle-k")
curl_bundle_time, _, _ = measured("system-c")
large_rss = measured("large256-k")[2]
pipe_rss = peak_mib("large256-pipe-k")
runs = {row[0]: measured(f"{row[0]}-k")[1] for row in ROWS}
# A pipe's message is held whole; a file's is read in place.
pipe_limit = 256 + 16

tables = f"""{chr(10).join(lines)}

Trust store, small message over HTTPS with the system's {system_certs} certificates plus the
test CA:

| Store | median |
|---|---:|
| korvenna, hashed directory (`SSL_CERT_DIR`, looked up lazily) | {ms(dir_time)} |
| korvenna, one bundle (`SSL_CERT_FILE`, parsed whole) | {ms(bundle_time)} |
| curl, one bundle (`--cacert`) | {ms(curl_bundle_time)} |

A 256 MiB message read from standard input peaks at {large_rss:.1f} MiB from a file (limit:
32 MiB) and at {pipe_rss:.1f} MiB from a pipe (limit: the message + 16 MiB = {pipe_limit} MiB).
"""

paired = ""
if before:
    rows = [(name, label) for name, label, _, _ in ROWS]
    rows.insert(3, ("bundle", "Small message, HTTPS, system store as one bundle"))
    table = [
        "| Case | before | after | after ÷ before | floor | before ÷ floor | after ÷ floor "
        "| before peak | after peak |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, label in rows:
        b_time, _, b_rss = measured(f"{name}-b")
        k_time, _, k_rss = measured(f"{name}-k")
        floor = [""] * 3
        if (results / f"{name}-f.times").exists():
            f_time = measured(f"{name}-f")[0]
            floor = [ms(f_time), f"{b_time / f_time:.2f}x", f"{k_time / f_time:.2f}x"]
        peaks = [f"{b_rss:.1f} MiB", f"{k_rss:.1f} MiB"] if k_rss is not None else ["", ""]
        table.append(f"| {label} | {ms(b_time)} | {ms(k_time)} | {k_time / b_time:.2f}x | "
                     + " | ".join(floor + peaks) + " |")
    table.append(f"| 256 MiB message from a pipe, peak memory | | | | | | "
                 f"| {peak_mib('large256-pipe-b'):.1f} MiB | {pipe_rss:.1f} MiB |")
    paired = f"""
## Before and after

Both executables in the same alternating series, with the same medians and peaks as above:
before is `{before}`, after is `{binary}`.

{chr(10).join(table)}
"""

text = f"""# korvenna against curl and the floor

- Time: medians of whole-process run times from one run of `make bench`, timed with hyperfine
  in alternating series of the clients, each round starting with the next one: {runs['http']}
  runs of each over HTTP, {runs['testca']} over HTTPS; {runs['large1']}, {runs['large64']} and
  {runs['large256']} with the 1, 64 and 256 MiB messages, {runs['large1multibyte']} with the
  1 MiB one in Cyrillic, CJK and emoji.
- Peak memory: maximum resident set size, the median of five runs under `/usr/bin/time -v`.
- Every client sends the same POST (same headers, same JSON body) to nginx on 127.0.0.1 (TLS 1.3,
  ECDSA P-256 certificate from a throwaway CA), which reads the whole body and answers 202. curl
  sends a large body from a file (`--data-binary @file`); korvenna reads the message from
  standard input.
- The floor is the least a process can do for the same exchange: static C programs from
  `bench/floor/` that read the whole answer and exit 0 on 202: a raw TCP POST over HTTP, a raw
  OpenSSL POST over HTTPS that checks the certificate against the same store and address as
  korvenna, and a raw `sendfile` of the prepared JSON body for the large messages.
- korvenna and the floor programs run from copies whose cached pages were dropped first, so
  that each is read back from the disk as an installed program is after a restart: a freshly
  copied file's pages fault in faster than the same bytes freshly linked.
- curl is Debian's: `{curl_version}`.
- Machine: {(results / 'machine').read_text().strip()}.
- Ratios are korvenna / curl and korvenna / floor: lower is better.

{tables}{paired}"""
(out / "results.md").write_text(text)

# The README shows the same tables between two markers.
if readme is not None and readme.exists():
    begin, end = "<!-- bench results -->\n", "<!-- end of bench results -->"
    page = readme.read_text()
    if begin in page and end in page:
        head, rest = page.split(begin, 1)
        readme.write_text(head + begin + tables + rest[rest.index(end):])

data = results / "chart.dat"
data.write_text("".join(f'"{label}" {c:.4f} {f:.4f} {m:.4f}\n' for label, c, f, m in chart))
top = max(max(row[1:]) for row in chart) * 1.15
script = f"""
set terminal pngcairo size 1000,500 font "sans,10"
set output "{out / 'results.png'}"
set title "korvenna relative to Debian's curl and to the floor (= 1.0, lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:{max(top, 1.15):.2f}]
set ylabel "ratio"
set grid ytics
set xtics scale 0
set bmargin 4
set key top left opaque
set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 1.5 lc rgb "#555555"
plot "{data}" using 2:xtic(1) title "time ÷ curl" lc rgb "#3b75af", \\
     "" using 3 title "time ÷ floor" lc rgb "#519e3e", \\
     "" using 4 title "peak memory ÷ curl" lc rgb "#ef8636", \\
     "" using ($0-0.3):2:(sprintf("%.2f", $2)) with labels offset 0,0.6 notitle, \\
     "" using 0:3:(sprintf("%.2f", $3)) with labels offset 0,0.6 notitle, \\
     "" using ($0+0.3):4:(sprintf("%.2f", $4)) with labels offset 0,0.6 notitle
"""
subprocess.run(["gnuplot"], input=script.encode(), check=True)
