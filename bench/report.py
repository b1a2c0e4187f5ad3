"""Turns bench/run.sh's measurements into results.md and results.png.

    report.py RESULTS_DIR OUT_DIR CURL_VERSION SYSTEM_CERTS [README]

With README, the tables between its bench markers are replaced too.
"""

import pathlib
import statistics
import subprocess
import sys

results, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
curl_version, system_certs = sys.argv[3], sys.argv[4]
readme = pathlib.Path(sys.argv[5]) if len(sys.argv) > 5 else None

# name, label, chart label, time target (ratio to curl), memory target
ROWS = [
    ("http", "Small message, HTTP", "small, HTTP", 0.35, 0.5),
    ("testca", "Small message, HTTPS, test CA only", "small, HTTPS\\ntest CA", 0.55, None),
    ("system", "Small message, HTTPS, system store + test CA", "small, HTTPS\\nsystem store",
     0.30, None),
    ("large1", "1 MiB message, HTTP", "1 MiB, HTTP", None, None),
    ("large64", "64 MiB message, HTTP", "64 MiB, HTTP", None, None),
    ("large256", "256 MiB message, HTTP", "256 MiB, HTTP", 1.0, None),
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


def verdict(ratio, target):
    if target is None:
        return ""
    return f"≤ {target:.2f}x {'✓' if ratio <= target else '✗'}"


lines = [
    "| Case | korvenna | curl | time ratio | target | korvenna peak | curl peak | memory ratio |",
    "|---|---:|---:|---:|---|---:|---:|---:|",
]
chart = []
for name, label, short, time_target, memory_target in ROWS:
    k_time, _, k_rss = measured(f"{name}-k")
    c_time, _, c_rss = measured(f"{name}-c")
    ratio, memory_ratio = k_time / c_time, k_rss / c_rss
    target = verdict(ratio, time_target)
    if memory_target is not None:
        target += f"; memory {verdict(memory_ratio, memory_target)}"
    lines.append(
        f"| {label} | {ms(k_time)} | {ms(c_time)} | {ratio:.2f}x | {target} "
        f"| {k_rss:.1f} MiB | {c_rss:.1f} MiB | {memory_ratio:.2f}x |")
    chart.append((short, ratio, memory_ratio))

dir_time, _, _ = measured("system-k")
bundle_time, _, _ = measured("bundle-k")
curl_bundle_time, _, _ = measured("system-c")
large_rss = measured("large256-k")[2]
pipe_rss = peak_mib("large256-pipe")
runs = {row[0]: measured(f"{row[0]}-k")[1] for row in ROWS}
large_limit = 1.15 * 256 + 16

tables = f"""{chr(10).join(lines)}

Trust store, small message over HTTPS with the system's {system_certs} certificates plus the
test CA:

| Store | median |
|---|---:|
| korvenna, hashed directory (`SSL_CERT_DIR`, looked up lazily) | {ms(dir_time)} |
| korvenna, one bundle (`SSL_CERT_FILE`, parsed whole) | {ms(bundle_time)} |
| curl, one bundle (`--cacert`) | {ms(curl_bundle_time)} |

A 256 MiB message read from standard input peaks at {large_rss:.1f} MiB from a file and at
{pipe_rss:.1f} MiB from a pipe (limit: 1.15 × 256 MiB + 16 MiB = {large_limit:.1f} MiB).
"""

text = f"""# korvenna against curl

- Time: medians of whole-process run times from one run of `make bench`, timed with hyperfine
  in alternating series of the two clients: {runs['http']} runs of each over HTTP,
  {runs['testca']} over HTTPS; {runs['large1']}, {runs['large64']} and {runs['large256']} with
  the 1, 64 and 256 MiB messages.
- Peak memory: maximum resident set size, the median of five runs under `/usr/bin/time -v`.
- Both clients send the same POST (same headers, same JSON body) to nginx on 127.0.0.1 (TLS 1.3,
  ECDSA P-256 certificate from a throwaway CA), which reads the whole body and answers 202. curl
  sends a large body from a file (`--data-binary @file`); korvenna reads the message from
  standard input.
- curl is Debian's: `{curl_version}`.
- Ratios are korvenna / curl: lower is better.

{tables}"""
(out / "results.md").write_text(text)

# The README shows the same tables between two markers.
if readme is not None and readme.exists():
    begin, end = "<!-- bench results -->\n", "<!-- end of bench results -->"
    page = readme.read_text()
    if begin in page and end in page:
        head, rest = page.split(begin, 1)
        readme.write_text(head + begin + tables + rest[rest.index(end):])

data = results / "chart.dat"
data.write_text("".join(f'"{label}" {r:.4f} {m:.4f}\n' for label, r, m in chart))
script = f"""
set terminal pngcairo size 900,480 font "sans,10"
set output "{out / 'results.png'}"
set title "korvenna relative to Debian's curl (curl = 1.0, lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:1.15]
set ylabel "korvenna / curl"
set grid ytics
set xtics scale 0
set bmargin 4
set key top left opaque
set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 1.5 lc rgb "#555555"
plot "{data}" using 2:xtic(1) title "time (median)" lc rgb "#3b75af", \\
     "" using 3 title "peak memory" lc rgb "#ef8636", \\
     "" using 0:2:(sprintf("%.2f", $2)) with labels offset -2.2,0.6 notitle, \\
     "" using 0:3:(sprintf("%.2f", $3)) with labels offset 2.2,0.6 notitle
"""
subprocess.run(["gnuplot"], input=script.encode(), check=True)
