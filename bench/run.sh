#!/usr/bin/env bash
# Times whole korvenna processes against Debian's curl and against the floor
# (static C programs in bench/floor/ that do only the exchange: a raw TCP
# POST, a raw OpenSSL POST, a raw sendfile POST of the prepared body), all
# sending the same POST (same headers, same JSON body) to nginx on
# loopback, and writes results.md (table) and results.png (chart); writing
# into bench/, it also renews the tables of README.md's Performance section.
#
#   [BEFORE=KORVENNA_BEFORE] bench/run.sh [KORVENNA] [OUT_DIR]
#
# With BEFORE, that executable is timed in the same alternating series as
# KORVENNA, and the report compares the two; OUT_DIR must then be another
# directory than bench/ (default: bench-paired beside KORVENNA), so that
# the README keeps the figures of a plain run.
#
# Needs nginx, hyperfine, gnuplot, /usr/bin/time, /usr/bin/curl, gcc and
# Debian's static OpenSSL (`scripts/install-deps.sh bench`). Everything
# listens on 127.0.0.1 and is stopped at the end; nginx stops by itself
# after half an hour at most.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../build/korvenna}")
before=${BEFORE:+$(realpath "$BEFORE")}
if [ -n "$before" ]; then
  out=$(realpath -m "${2:-$(dirname "$binary")/bench-paired}")
  if [ "$out" = "$here" ]; then
    echo "bench: with BEFORE, give an output directory other than bench/" >&2
    exit 2
  fi
else
  out=$(realpath -m "${2:-$here}")
fi
curl=/usr/bin/curl
for tool in nginx hyperfine gnuplot /usr/bin/time "$curl" openssl gcc make; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing (scripts/install-deps.sh bench)" >&2; exit 1; }
done
for program in "$binary" ${before:+"$before"}; do
  [ -x "$program" ] || { echo "bench: $program is not an executable" >&2; exit 1; }
done

# Nothing from the caller's environment may steer either client.
while IFS='=' read -r name _; do
  case "$name" in
    MIRDAX_* | SSL_CERT_* | CURL_* | *_proxy | *_PROXY | REQUEST_METHOD) unset "$name" ;;
  esac
done < <(env)
export LC_ALL=C

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/korvenna-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"   # no .env here
log() { echo "bench: $*" >&2; }

make -s -C "$here/floor" OUT="$work/floor" >floor.log 2>&1 || {
  cat floor.log >&2; log "the floor programs did not build"; exit 1; }

# Every executable timed runs from a copy here whose cached pages are
# dropped, so that its first run reads it back from the disk, as an
# installed program is after a restart. How a file was last written
# decides how its pages fault in: freshly copied (its page cache in large
# pieces), korvenna sent a small message 4% faster and the TCP floor 7%
# faster than the same bytes freshly linked or read back from the disk,
# which would favour whichever client happened to be copied.
mkdir bin
if [ "$(stat -f -c %T bin)" = tmpfs ]; then
  log "warning: $work is on tmpfs, whose pages cannot be dropped: each executable runs as written"
fi
settle() {
  cp "$1" "bin/$2" && sync "bin/$2" && dd if="bin/$2" iflag=nocache count=0 status=none
}
settle "$binary" korvenna
[ -z "$before" ] || settle "$before" korvenna-before
for program in floor-tcp floor-tls floor-sendfile; do
  settle "$work/floor/$program" "$program"
done
floor=$work/bin

# A throwaway CA, a server certificate for 127.0.0.1, and the stores.
ossl() { openssl "$@" 2>/dev/null; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
  -out ca.crt -days 2 -subj "/CN=korvenna bench CA"
ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
  -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
ossl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
  -days 2 -extfile server.ext
# The system's store plus the test CA, once as one bundle (what curl reads
# by default) and once as a hashed directory (what korvenna prefers).
system_bundle=/etc/ssl/certs/ca-certificates.crt
cat "$system_bundle" ca.crt >bundle.pem
mkdir certs
cp -a /etc/ssl/certs/. certs/
cp ca.crt certs/korvenna-bench-ca.pem
openssl rehash certs >/dev/null 2>&1 || c_rehash certs >/dev/null
system_certs=$(grep -c 'BEGIN CERTIFICATE' "$system_bundle")

# nginx on two free loopback ports: plain HTTP and HTTPS.
read -r http_port https_port < <("${PYTHON:-python3}" -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
mkdir -p nginx/body
# The answer goes out once the whole body has been read, through the echo
# module that comes with nginx-light; plain `return` would answer as soon as
# the headers are in and drop the body as it arrives.
echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so
if [ -f "$echo_module" ]; then
  load_module="load_module $echo_module;"
  answer="echo_read_request_body; echo_status 202; echo '{\"status\":\"queued\"}';"
else
  log "no echo module: nginx answers before it has read the body"
  load_module=
  answer="return 202 '{\"status\":\"queued\"}\\n';"
fi
cat >nginx/nginx.conf <<EOF
$load_module
master_process off;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    client_max_body_size 512m;
    # Bodies are kept in memory, not written to a file.
    client_body_buffer_size 512m;
    location = /v1/send {
      default_type application/json;
      $answer
    }
  }
}
EOF
timeout 1800 nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  "$curl" -s -o /dev/null "http://127.0.0.1:$http_port/" && break
  sleep 0.05
done
http=http://127.0.0.1:$http_port
https=https://127.0.0.1:$https_port

# Messages and the identical JSON bodies curl sends from a file.
message="Disk full on /var"
small_json="{\"service\":\"ops\",\"message\":\"$message\"}"
"${PYTHON:-python3}" - <<'EOF'
line = b"The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ. "
for mib in (1, 64, 256):
    size = mib << 20
    text = (line * (size // len(line) + 1))[:size]
    with open(f"msg-{mib}.txt", "wb") as f:
        f.write(text)
    with open(f"body-{mib}.json", "wb") as f:
        f.write(b'{"service":"ops","message":"' + text + b'"}')
# Cyrillic, CJK and emoji between spaces, none of which JSON escapes.
words = "диск заполнен 磁盘已满 ディスク 📦 🚨 сервер 服务器".encode().split()
text = b" ".join(words[i * 7 % len(words)] for i in range((1 << 20) // 5))
text = text[:text.rindex(b" ", 0, 1 << 20)]
with open("msg-1-multibyte.txt", "wb") as f:
    f.write(text)
with open("body-1-multibyte.json", "wb") as f:
    f.write(b'{"service":"ops","message":"' + text + b'"}')
EOF

key_header="Authorization: Bearer bench-key"
type_header="Content-Type: application/json"
curl_args="-sS --compressed -H '$key_header' -H '$type_header'"

mkdir -p results
# times NAME RUNS MODE ENV COMMAND: one hyperfine series of COMMAND (MODE
# "none": run directly; "sh": through the shell, for a redirection, whose own
# start-up hyperfine subtracts) with the variables ENV ("A=b ..." or ""),
# its run times appended to results/NAME.times.
times() {
  local name=$1 runs=$2 mode=$3 vars=$4 command=$5 shell=()
  [ "$mode" = none ] && shell=(-N)
  # shellcheck disable=SC2086 # ENV is a list of words
  env $vars hyperfine --style none --warmup "$((runs >= 10 ? 3 : 1))" --runs "$runs" "${shell[@]}" \
    --export-json results/last.json "$command" >/dev/null
  "${PYTHON:-python3}" -c 'import json, sys
print("\n".join(map(str, json.load(open(sys.argv[1]))["results"][0]["times"])))' \
    results/last.json >>"results/$name.times"
}

# peak NAME ENV COMMAND: the median of five peak memory figures (maximum
# resident set size, KiB) from /usr/bin/time -v, into results/NAME.rss.
peak() {
  local name=$1 vars=$2 command=$3 rss=()
  for _ in 1 2 3 4 5; do
    eval "env $vars /usr/bin/time -v -o time.txt $command" >/dev/null 2>&1 || {
      log "$name failed: $command"; exit 1; }
    rss+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)")
  done
  printf '%s\n' "${rss[@]}" | sort -n | sed -n 3p >"results/$name.rss"
}

# The clients of the next row: a letter (k korvenna, b the one before it,
# c curl, f the floor), the variables each runs with and its command.
clients=() client_vars=() client_commands=()
client() { clients+=("$1"); client_vars+=("$2"); client_commands+=("$3"); }
# korvenna_client ENV ARGUMENTS: korvenna, and the executable before it if given.
korvenna_client() {
  client k "$1" "$work/bin/korvenna $2"
  if [ -n "$before" ]; then client b "$1" "$work/bin/korvenna-before $2"; fi
}

# row NAME ROUNDS RUNS MODE: the clients given since the last row in
# alternating series, each round starting one client further on, so that a
# change in the machine's load touches all alike; then their peak memory.
row() {
  local name=$1 rounds=$2 runs=$3 mode=$4 count=${#clients[@]} round i j
  for round in $(seq "$rounds"); do
    for i in $(seq 0 $((count - 1))); do
      j=$(( (i + round) % count ))
      times "$name-${clients[j]}" "$runs" "$mode" "${client_vars[j]}" "${client_commands[j]}"
    done
  done
  for j in $(seq 0 $((count - 1))); do
    peak "$name-${clients[j]}" "${client_vars[j]}" "${client_commands[j]}"
  done
  log "$name: $("${PYTHON:-python3}" -c 'import statistics, sys
m = {t: statistics.median(float(x) for x in open(f"results/{sys.argv[1]}-{t}.times"))
     for t in sys.argv[2:]}
text = ", ".join(f"{t} {v * 1000:.2f} ms" for t, v in m.items())
k = m["k"]
ratios = ", ".join(f"k/{t} {k / m[t]:.2f}" for t in m if t != "k")
print(f"{text} ({ratios})" if ratios else text)' "$name" "${clients[@]}")"
  clients=() client_vars=() client_commands=()
}

log "nginx on $http and $https; korvenna: $binary${before:+; before: $before}"
small="-key bench-key -service ops -message '$message' -url"
korvenna_client "" "$small $http"
client c "" "$curl $curl_args --data-binary '$small_json' $http/v1/send"
client f "" "$floor/floor-tcp 127.0.0.1 $http_port bench-key '$small_json'"
# A small send over HTTP takes 2-3 ms, and the machine's noise comes in
# spells longer than a series: 40 rounds, so that the ratio to the floor
# moves less from one run of the bench to the next.
row http 40 10 none
korvenna_client "SSL_CERT_FILE=$work/ca.crt" "$small $https"
client c "" "$curl $curl_args --cacert $work/ca.crt --data-binary '$small_json' $https/v1/send"
client f "" "$floor/floor-tls 127.0.0.1 $https_port bench-key '$small_json' $work/ca.crt"
row testca 20 5 none
korvenna_client "SSL_CERT_DIR=$work/certs" "$small $https"
client c "" "$curl $curl_args --cacert $work/bundle.pem --data-binary '$small_json' $https/v1/send"
client f "" "$floor/floor-tls 127.0.0.1 $https_port bench-key '$small_json' $work/certs"
row system 20 5 none
# korvenna's other choice: the same store as one bundle instead of a directory.
korvenna_client "SSL_CERT_FILE=$work/bundle.pem" "$small $https"
row bundle 10 5 none
# The 1 MiB rows take 150 runs of each client in 30 short series: a run
# takes a few milliseconds, and the machine's speed changes from one second
# to the next. In series of 10, the ratio of two clients' medians moved
# between 1.0 and 1.9 from one round to the next, and the row's between
# 1.36 and 1.57 from one run of the bench to the next.
for mib in 1 64 256; do
  case $mib in 1) rounds=30 runs=5 ;; 64) rounds=5 runs=2 ;; *) rounds=5 runs=1 ;; esac
  korvenna_client "" "-key bench-key -service ops -message - -url $http < $work/msg-$mib.txt"
  client c "" "$curl $curl_args --data-binary @$work/body-$mib.json $http/v1/send"
  client f "" "$floor/floor-sendfile 127.0.0.1 $http_port bench-key $work/body-$mib.json"
  row "large$mib" "$rounds" "$runs" sh
done
korvenna_client "" "-key bench-key -service ops -message - -url $http < $work/msg-1-multibyte.txt"
client c "" "$curl $curl_args --data-binary @$work/body-1-multibyte.json $http/v1/send"
client f "" "$floor/floor-sendfile 127.0.0.1 $http_port bench-key $work/body-1-multibyte.json"
row large1multibyte 30 5 sh
# The same message through a pipe, whose size is not known in advance.
for who in k ${before:+b}; do
  program=$work/bin/korvenna
  [ "$who" = b ] && program=$work/bin/korvenna-before
  peak "large256-pipe-$who" "" \
    "sh -c 'cat $work/msg-256.txt | $program -key bench-key -service ops -message - -url $http'"
done

rm -rf "$out/raw" && mkdir -p "$out/raw" && cp results/*.times results/*.rss "$out/raw/"
readme=()
[ "$out" = "$here" ] && readme=("$here/../README.md")
echo "$(nproc) cores; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)" \
  >"$out/raw/machine"
"${PYTHON:-python3}" "$here/report.py" "$out/raw" "$out" "$("$curl" --version | head -n 1)" \
  "$system_certs" "$binary" "$before" "${readme[@]}"
log "wrote $out/results.md and $out/results.png"
