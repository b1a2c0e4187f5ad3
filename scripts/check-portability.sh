#!/usr/bin/env bash
# Runs the release executable on other glibc versions: Debian 11, 12 and 13
# minbase roots (PORTABILITY_SUITES) with the NSS modules of other
# distributions installed, under their `hosts:` lines, in a network
# namespace that has only loopback (tests/portability/portability.py says
# what each run must do). Then installs the executable's build tree into
# each root under /usr/local, as the release archive is, and checks that
# bash, zsh and fish find its completions (tests/portability/completions.py).
# Needs root.
#
#   scripts/check-portability.sh [EXECUTABLE]    (default: build/korvenna)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "${1:-$src/build/korvenna}")
[ -x "$binary" ] || { echo "check-portability: no executable $binary" >&2; exit 1; }
build=$(dirname "$binary")
[ -f "$build/cmake_install.cmake" ] ||
  { echo "check-portability: $binary is not in a build tree" >&2; exit 1; }
suites=${PORTABILITY_SUITES:-bullseye bookworm trixie}
modules=(libnss-resolve libnss-myhostname libnss-mymachines libnss-mdns)
shells=(bash-completion zsh fish)

work=$(mktemp -d "${TMPDIR:-/tmp}/korvenna-portability.XXXXXX")
trap '"$src/scripts/debian-root.sh" remove "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

roots=()
# Point releases only: the check is about other C libraries and name
# services, and Debian 11's security archive, past its support, names files
# the mirror no longer has.
for suite in $suites; do
  KORVENNA_ROOT_SECURITY=no \
    "$src/scripts/debian-root.sh" make "$suite" "$work/$suite" "${modules[@]}" "${shells[@]}"
  DESTDIR=$work/$suite cmake --install "$build" --prefix /usr/local >/dev/null
  roots+=("$work/$suite")
done

# The mounts exist only in the namespace and go with it, however it ends.
KORVENNA_BINARY=$binary unshare --net --mount --uts --propagation private /bin/sh -euc '
  for root; do mount -t proc proc "$root/proc"; done
  status=0
  "${PYTHON:-python3}" "$0" "$KORVENNA_BINARY" "$@" || status=1
  "${PYTHON:-python3}" "${0%/*}/completions.py" "$@" || status=1
  exit $status
' "$src/tests/portability/portability.py" "${roots[@]}"
