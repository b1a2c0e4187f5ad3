#!/usr/bin/env bash
# Builds the release of the last commit twice, one build after the other, in
# two fresh clones at different paths (the second with another umask, time
# zone and locale), each `make release` in a release root of its own, and
# compares the files the two runs wrote byte for byte. Changes not committed
# are not part of it.
#
#   scripts/check-reproducible.sh [--all] [WORK_DIR]
#
# Each clone has a static libcurl cache of its own and builds the x86-64
# libcurl in it. The other architectures' libcurl builds take as long again
# each, from the same script with the same flags, so both clones take them
# from the shared cache (CURL_CACHE, or the default one) when it has them for
# this commit's inputs; --all builds every one in each clone. ARCHS (default:
# every release architecture) narrows the architectures compared.
#
# WORK_DIR (default: a new directory under /tmp) keeps the clones and their
# logs when the check fails; it is removed when the check passes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
all=0
if [ "${1:-}" = --all ]; then
  all=1
  shift
fi
made=0
if [ -n "${1:-}" ]; then
  work=$1
else
  work=$(mktemp -d /tmp/korvenna-reproducible.XXXXXX)
  made=1
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
# An interrupted check leaves no clones behind in a directory of its own.
trap 'if [ "$made" -eq 1 ]; then rm -rf "$work"; fi; exit 130' INT TERM
commit=$(git -C "$root" rev-parse HEAD)
log() { echo "check-reproducible: $*" >&2; }
shared=${CURL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvenna/static-curl}
native=$(gcc -dumpmachine)

build() {
  local tree=$1 mask=$2 zone=$3 locale=$4 started=$SECONDS
  rm -rf "$tree"
  git clone -q "$root" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
  local cache=$tree.curl-cache
  rm -rf "$cache"
  mkdir -p "$cache"
  if [ "$all" -eq 0 ] && [ -d "$shared" ]; then
    local entry
    for entry in "$shared"/*/; do
      case "$(basename "$entry")" in
        "$native"-*) ;;
        *) cp -a "${entry%/}" "$cache/" ;;
      esac
    done
    log "the other architectures' libcurl builds come from $shared"
  fi
  log "building $commit in $tree (umask $mask, TZ=$zone, LC_ALL=$locale)"
  if ! (umask "$mask" && cd "$tree" &&
    TZ=$zone LC_ALL=$locale make release CURL_CACHE="$cache" ${ARCHS:+ARCHS="$ARCHS"} \
      >"$tree.log" 2>&1); then
    log "make release failed in $tree:"
    tail -n 30 "$tree.log" >&2
    exit 1
  fi
  log "built in $((SECONDS - started)) s"
}

first=$work/a/korvenna
second=$work/elsewhere/b/korvenna
build "$first" 022 UTC C
build "$second" 002 Asia/Kathmandu C.UTF-8

listing() { (cd "$1/dist" && LC_ALL=C ls); }
if [ "$(listing "$first")" != "$(listing "$second")" ]; then
  log "the two builds wrote different files:"
  diff <(listing "$first") <(listing "$second") >&2 || true
  exit 1
fi

differ=0
while read -r name; do
  a=$first/dist/$name
  b=$second/dist/$name
  if cmp -s "$a" "$b"; then
    echo "same  $(sha256sum <"$a" | cut -c1-16)  $name"
    continue
  fi
  differ=1
  echo "DIFFERS  $name: $(cmp "$a" "$b" 2>&1 | head -n 1)"
  case "$name" in
    *.tar.gz) diff <(tar -tvzf "$a") <(tar -tvzf "$b") | head -n 20 || true ;;
    *.deb) diff <(dpkg-deb -I "$a"; dpkg-deb -c "$a") <(dpkg-deb -I "$b"; dpkg-deb -c "$b") |
             head -n 20 || true ;;
  esac
done < <(listing "$first")

if [ "$differ" -ne 0 ]; then
  log "the builds differ; both trees are in $work"
  exit 1
fi
log "both builds of $commit gave the same bytes"
rm -rf "$work"
