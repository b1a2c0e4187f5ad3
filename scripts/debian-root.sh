#!/usr/bin/env bash
# Scratch Debian roots (debootstrap's minbase variant, like the official
# container images) for the checks that run the tool or its set-up on a
# clean system:
#
#   scripts/debian-root.sh make SUITE DIR [PACKAGE...]
#   scripts/debian-root.sh remove DIR
#
# `make` creates DIR, which must not exist yet, from the Debian mirror named
# in the machine's own apt sources, with the suite's updates and security
# archive, and the PACKAGEs installed (PACKAGE:ARCH adds the architecture to
# the root's dpkg). The finished root is kept as a tarball in
# $KORVENNA_ROOT_CACHE (default: $XDG_CACHE_HOME/korvenna/debian-roots, or
# ~/.cache/korvenna/debian-roots), one per suite and package list, so that a
# later run, from any checkout, only unpacks it; delete the tarball to take
# newer packages. `remove` unmounts
# whatever is still mounted below DIR, then deletes it. Needs root.
set -euo pipefail

log() { echo "debian-root: $*" >&2; }
usage() { echo "usage: $0 make SUITE DIR [PACKAGE...] | remove DIR" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || { log "needs root (debootstrap, chroot, mount)"; exit 1; }

if [ "${1:-}" = remove ]; then
  [ $# -eq 2 ] || usage
  [ -e "$2" ] || exit 0
  dir=$(cd "$2" && pwd -P)
  [ "$dir" != / ] || { log "will not remove /"; exit 1; }
  # Deepest first; a busy one is detached now and freed when its last user goes.
  findmnt -rn -o TARGET | awk -v d="$dir/" 'index($0, d) == 1' | sort -r |
    while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
  if findmnt -rn -o TARGET | awk -v d="$dir/" 'index($0, d) == 1 { found = 1 } END { exit !found }'
  then
    log "$dir still has mounts; left in place"
    exit 1
  fi
  rm -rf --one-file-system "$dir"
  exit 0
fi

[ "${1:-}" = make ] && [ $# -ge 3 ] || usage
suite=$2
dir=$3
shift 3
[ ! -e "$dir" ] || { log "$dir exists"; exit 1; }

src=$(cd "$(dirname "$0")/.." && pwd)
cache=${KORVENNA_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvenna/debian-roots}
mkdir -p "$cache"

# The first Debian archive among the machine's deb entries (deb822 files
# first, then one-line entries); the security archive and other vendors'
# repositories carry no base system.
mirror() {
  local f
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    awk 'BEGIN { RS = "" }
      /(^|\n)Enabled:[ \t]*no/ { next }
      /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {
        if (match($0, /(^|\n)URIs:[^\n]*/)) {
          n = split(substr($0, RSTART, RLENGTH), uris, /[ \t\n]+/)
          for (i = 1; i <= n; i++)
            if (uris[i] ~ /:\/\// && uris[i] !~ /security/) { print uris[i]; exit }
        }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
        for (i = 2; i <= NF; i++)
          if ($i ~ /:\/\// && $i !~ /security/) { print $i; exit }
      }' "$f"
  done
  shopt -u nullglob
}
url=$(mirror | awk 'NR == 1 { first = $0 } !found && /\/debian\/?$/ { found = $0 }
  END { print (found ? found : first) }')
[ -n "$url" ] || { log "no Debian mirror in the machine's apt sources"; exit 1; }

packages=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
# The suite's updates and security fixes too, as in the official images.
security=${url%/}
security=${security%/debian}/debian-security
[ "$security" != "$url/debian-security" ] || security=http://deb.debian.org/debian-security
sources="deb $url $suite main
deb $url $suite-updates main"
# KORVENNA_ROOT_SECURITY=no leaves the security archive out, for
# architectures it no longer carries (their packages would not match the
# machine's own updated ones, which multiarch requires).
if [ "${KORVENNA_ROOT_SECURITY:-yes}" != no ]; then
  sources="$sources
deb $security $suite-security main"
fi
key=$(printf '%s %s\n%s\n' "$suite" "$packages" "$sources" | sha256sum | cut -c1-16)
tarball=$cache/$suite-$key.tar

# Two checks may ask for the same root at once; one makes it.
exec 8>"$cache/$suite-$key.lock"
flock 8

mkdir -p "$dir"
if [ -f "$tarball" ]; then
  tar --numeric-owner -xpf "$tarball" -C "$dir"
else
  log "making a $suite root from $url (cached in $tarball)"
  started=$SECONDS
  # debootstrap and the package scripts mount /proc (and more) in the root
  # and may start processes; in mount and PID namespaces of their own
  # nothing outlives them, even when they are killed.
  isolated() { unshare --mount --pid --fork --propagation private "$@"; }
  if ! {
    isolated debootstrap --variant=minbase "$suite" "$dir" "$url" &&
    # Nothing installed in the root starts a service, as in the official
    # container images.
    printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d" &&
    chmod 755 "$dir/usr/sbin/policy-rc.d" &&
    printf '%s\n' "$sources" >"$dir/etc/apt/sources.list" &&
    # apt, unlike debootstrap, picks a package for a virtual dependency.
    { [ $# -eq 0 ] || isolated /bin/sh -euc '
        dir=$1
        shift
        mount -t proc proc "$dir/proc"
        in_root() {
          chroot "$dir" /usr/bin/env -i DEBIAN_FRONTEND=noninteractive \
            PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
        }
        # A package named PACKAGE:ARCH brings its Debian architecture.
        for p; do
          case "$p" in *:*) in_root dpkg --add-architecture "${p#*:}" ;; esac
        done
        in_root apt-get -q update
        in_root apt-get -q upgrade -y
        in_root apt-get -q install -y --no-install-recommends "$@"
        in_root apt-get clean
      ' sh "$dir" "$@"; }
  } >"$cache/$suite-$key.log" 2>&1; then
    log "making the root failed:"
    tail -n 20 "$cache/$suite-$key.log" >&2
    exit 1
  fi
  rm -rf "$dir"/var/cache/apt/archives/*.deb "$dir"/var/lib/apt/lists/*_Packages
  tar --numeric-owner -cpf "$tarball.part" -C "$dir" .
  mv "$tarball.part" "$tarball"
  log "$suite root made in $((SECONDS - started)) s"
fi
# The machine's name service settings, for the package mirror. The root's
# own may be a symbolic link that points outside it.
rm -f "$dir/etc/resolv.conf"
cp /etc/resolv.conf "$dir/etc/resolv.conf"
