#!/usr/bin/env bash
# Runs the README's set-up and test commands on a clean Debian 12 (a
# debootstrap minbase root, like the official container image) with only
# make installed, so that a machine where the packages are already present
# cannot hide a missing install step. Copies the source tree in (the files
# git knows, or the tree without build directories and caches), runs
# `make demo` and `make test` there and reports how long each took. Uses the
# network for the package mirror only. Needs root.
#
#   scripts/check-fresh.sh
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
suite=${FRESH_SUITE:-bookworm}
log() { echo "check-fresh: $*" >&2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvenna-fresh.XXXXXX")
trap '"$src/scripts/debian-root.sh" remove "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
root=$work/root

started=$SECONDS
"$src/scripts/debian-root.sh" make "$suite" "$root"
mkdir -p "$root/root/korvenna"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files, and new ones not ignored: the tree as it would be committed.
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$root/root/korvenna"
else
  tar -C "$src" --exclude='./build*' --exclude=./.cache -cf - . |
    tar -xf - -C "$root/root/korvenna"
fi
log "root ready in $((SECONDS - started)) s"

# The mounts and every process started inside live in mount and PID
# namespaces of their own and go with them, however the run ends; the trap
# above removes the root.
unshare --mount --pid --fork --propagation private /bin/sh -euc '
  root=$1
  # The root a mount point of its own, so that unshare inside the chroot can
  # make its mounts private (the peer tests need that).
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  # CI passes through: there a test that lacks a tool fails instead of skipping.
  exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 CI="$2" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive /bin/bash -euc "
      apt-get update -q >/dev/null
      apt-get install -y -q --no-install-recommends make >/dev/null
      cd /root/korvenna
      for goal in demo test; do
        start=\$SECONDS
        if ! make \$goal; then
          echo \"check-fresh: make \$goal failed after \$((SECONDS - start)) s\" >&2
          exit 1
        fi
        echo \"check-fresh: make \$goal took \$((SECONDS - start)) s\" >&2
      done
    "
' sh "$root" "${CI:-}"
