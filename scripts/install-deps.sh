#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# and only those that are missing. As root it calls apt-get directly,
# otherwise through sudo.
set -euo pipefail

# The static build links Debian's archives of OpenSSL, zlib, brotli, zstd,
# c-ares and nghttp2 into a libcurl built from source (dpkg-dev unpacks
# it); `make package` needs file.
packages=(
  build-essential cmake pkg-config libcurl4-openssl-dev libgtest-dev
  libssl-dev zlib1g-dev libbrotli-dev libzstd-dev libc-ares-dev libnghttp2-dev dpkg-dev file
  python3 python3-pytest openssl ca-certificates
)
# Extra groups: `install-deps.sh bench` and so on add their packages.
# `install-deps.sh --print GROUP...` lists the packages instead.
print=0
if [ "${1:-}" = --print ]; then
  print=1
  shift
fi
groups=("$@")
for ((i = 0; i < ${#groups[@]}; i++)); do
  group=${groups[$i]}
  case "$group" in
    bench) packages+=(nginx-light hyperfine gnuplot-nox time curl libbenchmark-dev) ;;
    # Checks of the man page, shell completions, Debian package and recipes,
    # and of the sources' layout.
    packaging) packages+=(mandoc man-db lintian dpkg-dev fakeroot file bash-completion zsh fish
      systemd python3-yaml clang-format) ;;
    # libFuzzer and its sanitizer runtimes, the symbolizer for their reports,
    # and the JSON parser the request-body target checks against.
    fuzz) packages+=(clang-14 libclang-rt-14-dev llvm-14 nlohmann-json3-dev) ;;
    memcheck) packages+=(valgrind) ;;
    # Scratch Debian roots for check-portability and check-fresh.
    roots) packages+=(debootstrap iproute2 git) ;;
    # Real proxies and servers for tests/cli/test_peers.py, the tools that
    # make its network namespace, and GNU time for the peak-memory checks of
    # the hostile answers.
    peers) packages+=(squid stunnel4 microsocks nginx-light nghttp2-server util-linux iproute2
      time) ;;
    # The release, which `make release` builds in Debian roots of its own:
    # for each other architecture (cross-ARCH, by its Debian name) a cross
    # compiler and the archives the static build links (multiarch, beside
    # the machine's own).
    release) groups+=(cross-arm64 cross-armhf cross-armel cross-i386 cross-ppc64el cross-s390x)
      packages+=(git) ;;
    cross-*) arch=${group#cross-}
      packages+=(crossbuild-essential-$arch libssl-dev:$arch zlib1g-dev:$arch
        libbrotli-dev:$arch libzstd-dev:$arch libc-ares-dev:$arch libnghttp2-dev:$arch) ;;
    # The emulators that run the other architectures' executables in tests.
    cross) packages+=(qemu-user-static) ;;
    *) echo "install-deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

if [ "$print" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages: ${missing[*]}; as root, run" \
      "apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
for p in "${missing[@]}"; do
  case "$p" in
    *:*) dpkg --print-foreign-architectures | grep -qx "${p#*:}" ||
      "${sudo[@]}" dpkg --add-architecture "${p#*:}" ;;
  esac
done
"${sudo[@]}" apt-get update -q
# Installing squid or nginx starts their system services, listening on every
# interface, while the tests only run copies of their own on loopback.
# Debian's maintainer scripts ask policy-rc.d before they start a service: one
# that says no (101) for the length of this install keeps them stopped. An
# existing policy is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
fi
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
