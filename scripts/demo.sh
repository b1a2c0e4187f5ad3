#!/usr/bin/env bash
# Sends one message through the tool. With MIRDAX_URL and MIRDAX_KEY set it
# goes to that service; otherwise to a relay stand-in started on loopback
# for the purpose and stopped afterwards.
set -euo pipefail
binary=${1:-build/korvenna}
here=$(cd "$(dirname "$0")" && pwd)

if [ -n "${MIRDAX_URL:-}" ] && [ -n "${MIRDAX_KEY:-}" ]; then
  exec "$binary" -service "${MIRDAX_SERVICE:-demo}" -message "Hello from korvenna"
fi

work=$(mktemp -d)
"${PYTHON:-python3}" "$here/../tests/cli/relay.py" --port-file "$work/port" --seconds 30 &
relay=$!
trap 'kill $relay 2>/dev/null || true; wait $relay 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done

echo "\$ korvenna -url http://127.0.0.1:PORT -service ops -message 'Disk full on /var'" >&2
MIRDAX_KEY=demo-key "$binary" -url "http://127.0.0.1:$(cat "$work/port")" \
  -service ops -message 'Disk full on /var'
echo "exit status: $?" >&2
sleep 0.2
