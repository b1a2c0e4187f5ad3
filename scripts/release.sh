#!/usr/bin/env bash
# Builds the release executables in clean Debian 12 roots, so that this
# machine needs only debootstrap and keeps its packages and dpkg
# architectures as they are:
#
#   scripts/release.sh ARCH... [-- MAKE_ARGUMENT...]
#
# runs `make release-ARCH... MAKE_ARGUMENT...` in a root (scripts/debian-root.sh,
# cached as a tarball) that holds scripts/install-deps.sh's base packages and
# the cross compilers and -dev packages of those architectures, brought up to
# date on every run; the SPDX documents record the versions it had. Debian 12's
# security archive no longer carries armel and s390x, whose packages then
# cannot stand beside the machine's own updated ones (multiarch wants the
# same version): they are built in a second root without it, from the
# suite's last point release. The source tree is bind-mounted into the
# root, where make writes the build trees; the static libcurl's cache
# (CURL_CACHE, or the default one) is mounted too, and shared with builds
# outside the roots. Needs root.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
log() { echo "release: $*" >&2; }
[ "$(id -u)" -eq 0 ] || { log "needs root (debootstrap, chroot, mount)"; exit 1; }

archs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  archs+=("$1")
  shift
done
[ $# -eq 0 ] || shift
[ ${#archs[@]} -gt 0 ] || { echo "usage: $0 ARCH... [-- MAKE_ARGUMENT...]" >&2; exit 2; }

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}
curl_cache=${CURL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvenna/static-curl}
mkdir -p "$curl_cache"
curl_cache=$(cd "$curl_cache" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/korvenna-release.XXXXXX")
trap 'for r in "$work"/*; do "$src/scripts/debian-root.sh" remove "$r"; done; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Builds the architectures given in one root; SECURITY (yes or no) says
# whether the root takes the security archive, GROUPS which cross packages
# it holds (those of every architecture it builds, whichever are asked for,
# so that one cached root serves them all).
build_in_root() {
  local security=$1 name=$2 groups=$3 started=$SECONDS arch goals=()
  shift 3
  for arch; do goals+=("release-$arch"); done
  local root=$work/$name
  # shellcheck disable=SC2046,SC2086
  KORVENNA_ROOT_SECURITY=$security "$src/scripts/debian-root.sh" make bookworm "$root" \
    $("$src/scripts/install-deps.sh" --print $groups) git
  # The tree at the same path as here, so that a build in another checkout
  # (check-reproducible's) is one at another path in the root too.
  mkdir -p "$root$src" "$root/cache/static-curl"
  log "$name root ready in $((SECONDS - started)) s"
  # The mounts and every process started inside live in mount and PID
  # namespaces of their own and go with them, however the run ends.
  SOURCE_DATE_EPOCH=$epoch JOBS=${JOBS:-$(nproc)} \
    unshare --mount --pid --fork --propagation private /bin/sh -euc '
    root=$1 src=$2 cache=$3
    shift 3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$src" "$root$src"
    mount --bind "$cache" "$root/cache/static-curl"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
      ${TZ:+TZ="$TZ"} ${LC_ALL:+LC_ALL="$LC_ALL"} \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" JOBS="$JOBS" \
      /bin/sh -euc "
        apt-get -q update >/dev/null
        apt-get -q -y upgrade >/dev/null
        cd \"\$0\"
        exec make \"\$@\" CURL_CACHE=/cache/static-curl
      " "$src" "$@"
  ' sh "$root" "$src" "$curl_cache" "${goals[@]}" "${make_arguments[@]}" </dev/null
  log "$* built in $((SECONDS - started)) s"
}

make_arguments=("$@")
supported=() unsupported=()
for arch in "${archs[@]}"; do
  case "$arch" in
    armel | s390x) unsupported+=("$arch") ;;
    *) supported+=("$arch") ;;
  esac
done
[ ${#supported[@]} -eq 0 ] ||
  build_in_root yes root "cross-arm64 cross-armhf cross-i386 cross-ppc64el" "${supported[@]}"
[ ${#unsupported[@]} -eq 0 ] ||
  build_in_root no root-without-security "cross-armel cross-s390x" "${unsupported[@]}"
