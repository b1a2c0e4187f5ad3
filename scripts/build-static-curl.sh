#!/usr/bin/env bash
# Builds the static libcurl that the self-contained executable links:
# Debian's own source package of curl, fetched with `apt-get source`
# through a private apt configuration (the system's is left alone),
# patched with scripts/curl-patches, built with HTTP and HTTPS only, against
# Debian's static OpenSSL, zlib, brotli, zstd, c-ares and nghttp2. The
# result is cached: a second run with the same inputs only prints the
# install prefix.
#
#   scripts/build-static-curl.sh [CACHE_DIR [TARGET]]
#
# CACHE_DIR (empty: the default) holds one directory per target and key,
# outside the source tree by default so that every checkout and clone of the
# same commit shares it: $XDG_CACHE_HOME/korvenna/static-curl, or
# ~/.cache/korvenna/static-curl. The key covers the Debian source versions
# of curl and of every library it bundles (of the target's architecture),
# the compiler's version, the target, this script (which holds the flags)
# and the patches: a Debian security update of any of them forces a new
# build. Directories of the same target unused for 60 days are removed.
# TARGET is the GNU triplet to build for (aarch64-linux-gnu, say), by
# default the compiler's own; another one is cross-built with TARGET-gcc
# against the -dev packages of its Debian architecture (multiarch).
# Prints the install prefix (include/, lib/libcurl.a, and `version`, the
# curl source version) on standard output; progress goes to standard error.
# Builds with JOBS jobs (default: one per processor).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/korvenna/static-curl}
native=$(gcc -dumpmachine)
target=${2:-$native}

log() { echo "build-static-curl: $*" >&2; }
fail() { log "$1 failed:"; tail -n 30 "$2" >&2; exit 1; }

# Debian's static archives come from these packages.
dev_packages=(libssl-dev zlib1g-dev libbrotli-dev libzstd-dev libc-ares-dev libnghttp2-dev)
compiler=gcc
cross=()
if [ "$target" != "$native" ]; then
  arch=$(dpkg-architecture -t "$target" -q DEB_HOST_ARCH 2>/dev/null) ||
    { log "cannot tell the Debian architecture of $target (dpkg-dev)"; exit 1; }
  dev_packages=("${dev_packages[@]/%/:$arch}")
  compiler=gcc-$target
  cross=(--host="$target" CC="$target-gcc")
fi
# Control-flow protection where the target has it: Intel's CET on x86,
# branch protection (PAC, BTI) on 64-bit Arm; each compiler refuses the
# other's, and the others have neither.
case "$target" in
  x86_64-* | i686-*) hardening=-fcf-protection ;;
  aarch64-*) hardening=-mbranch-protection=standard ;;
  *) hardening= ;;
esac

missing=()
for p in "${dev_packages[@]}" "$compiler" dpkg-dev libcurl4; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  log "missing packages ${missing[*]} (scripts/install-deps.sh installs them)"
  exit 1
fi

# The system's libcurl4 comes from the curl source that is fetched below (the
# same version, when the system is up to date with its archive).
curl_version=$(dpkg-query -W -f='${source:Version}' libcurl4)
key=$( {
  dpkg-query -W -f='${Package} ${source:Package} ${source:Version} ${Version}\n' \
    "${dev_packages[@]}" "$compiler" libcurl4
  echo "$target"
  sha256sum "$0" "$root"/scripts/curl-patches/* | cut -d' ' -f1
} | sha256sum | cut -c1-16)
cache=$base/$target-$key
prefix=$cache/prefix
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# Two builds may ask at once; one builds, the other waits.
exec 9>"$cache/lock"
flock 9

if [ -f "$prefix/done" ] && [ -f "$prefix/lib/libcurl.a" ]; then
  touch "$prefix/done"
  echo "$prefix"
  exit 0
fi

started=$(date +%s)

# --- A private apt configuration with source entries for the archive the
# system already uses: every Debian entry of this release, its types
# turned into deb-src.
apt=$cache/apt
rm -rf "$apt"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/archives/partial" "$apt/preferences.d"
: >"$apt/sources.list"
: >"$apt/status"
. /etc/os-release
release=${VERSION_CODENAME:?cannot tell the Debian release from /etc/os-release}

shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  awk -v release="$release" '
    BEGIN { RS = ""; ORS = "\n\n" }
    {
      if ($0 ~ /(^|\n)Enabled:[ \t]*no/) next
      if ($0 !~ /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/) next
      if (!match($0, /(^|\n)Suites:[^\n]*/)) next
      suites = substr($0, RSTART, RLENGTH)
      if (suites !~ ("[ \t]" release "(-[a-z]+)?([ \t]|$)")) next
      sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src")
      sub(/^\n/, "")
      print
    }' "$f" >"$apt/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v release="$release" '
    $1 == "deb" {
      for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i ~ /:\/\//) break
      if ($(i + 1) ~ ("^" release "(-[a-z]+)?$")) { $1 = "deb-src"; print }
    }' "$f" >>"$apt/sources.list"
done
shopt -u nullglob
if ! grep -rqs '^Types: deb-src\|^deb-src' "$apt/sources.list" "$apt/sources.list.d"; then
  log "no Debian $release entry in the system's apt sources"
  exit 1
fi

apt_options=(
  -o "Dir::Etc::SourceList=$apt/sources.list"
  -o "Dir::Etc::SourceParts=$apt/sources.list.d"
  -o "Dir::Etc::Preferences=$apt/preferences"
  -o "Dir::Etc::PreferencesParts=$apt/preferences.d"
  -o "Dir::State=$apt"
  -o "Dir::State::Lists=$apt/lists"
  -o "Dir::State::status=$apt/status"
  -o "Dir::Cache=$apt"
  -o "Dir::Cache::Archives=$apt/archives"
  # The cache lives in the work tree, which the unprivileged download
  # user may not be able to reach.
  -o "APT::Sandbox::User=$(id -un)"
)
log "reading the source index"
apt-get "${apt_options[@]}" -q update >"$cache/apt.log" 2>&1 || fail "apt-get update" "$cache/apt.log"

src=$cache/src
rm -rf "$src"
mkdir -p "$src"
log "fetching Debian's curl source package"
# The version of the system's libcurl4, which the key names; the archive's
# latest when the archive no longer has it (the prefix's version file says
# which was built).
(cd "$src" && { apt-get "${apt_options[@]}" -q source "curl=$curl_version" ||
  apt-get "${apt_options[@]}" -q source curl; }) >>"$cache/apt.log" 2>&1 ||
  fail "apt-get source" "$cache/apt.log"
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$tree" ] || { log "apt-get source left no curl tree"; exit 1; }
version=$(cd "$tree" && dpkg-parsechangelog -S Version)

# The last two patches of the series rename the library for Debian's
# GnuTLS and NSS flavours; Debian's own OpenSSL build takes them off too.
for patch in 99_nss.patch 90_gnutls.patch; do
  if grep -qx "$patch" "$tree/debian/patches/series"; then
    patch -d "$tree" -R -p1 -s <"$tree/debian/patches/$patch"
  fi
done

# Our own patches, from scripts/curl-patches (each file's header says what
# it changes, why, and what it forbids), in the order of its series file,
# with no fuzz: a curl whose code moved under a patch stops the build
# instead of taking the patch somewhere else.
patches=$root/scripts/curl-patches
# shellcheck disable=SC2254
case "$version" in
  $(grep -v '^#' "$patches/curl-version")) ;;
  *) log "the patches in $patches were made for curl $(grep -v '^#' "$patches/curl-version"), not $version"
     exit 1 ;;
esac
series=$(grep -v -e '^#' -e '^$' "$patches/series")
for file in "$patches"/*.patch; do
  grep -qxF "$(basename "$file")" <<<"$series" ||
    { log "$file is not listed in $patches/series"; exit 1; }
done
while read -r name; do
  if ! patch -d "$tree" -p1 --fuzz=0 --no-backup-if-mismatch -s <"$patches/$name" \
    >"$cache/patch.log" 2>&1; then
    log "$name does not apply to curl $version:"
    cat "$cache/patch.log" >&2
    exit 1
  fi
done <<<"$series"

# --- Configure with what the tool uses: HTTP and HTTPS, proxies (with
# Basic credentials), c-ares for name lookups, and gzip, deflate, brotli
# and zstd answers. c-ares reads /etc/hosts and /etc/resolv.conf itself:
# a static glibc resolves other name services by loading the machine's
# libnss_*.so with that machine's libc.so.6, which crashes across glibc
# versions. Its queries also run inside the transfer's time limit.
# No compiled-in CA bundle or directory: the tool chooses its trust store.
# OpenSSL's configuration file is not read at start: it costs time on
# every run and names a path that belongs to the build machine. No socket
# pair: it only wakes a multi handle from another thread, which the tool
# never does, and costs every run eight system calls. Addresses are
# written by libcurl's own inet_ntop, with the formatter it runs anyway:
# the C library's would bring in its own printf machinery on every run. The
# cache's path is mapped away so that the library does not depend on
# where the tree was checked out.
build=$cache/build
rm -rf "$build" "$prefix"
mkdir -p "$build"
log "configuring curl $version for $target"
(
  cd "$build"
  curl_disallow_inet_ntop=yes \
  CFLAGS="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 $hardening -ffunction-sections -fdata-sections -ffile-prefix-map=$cache/=" \
  "$tree/configure" --prefix="$prefix" --libdir="$prefix/lib" "${cross[@]}" \
    --disable-shared --enable-static --disable-dependency-tracking --disable-silent-rules \
    --enable-symbol-hiding --disable-versioned-symbols \
    --enable-http --enable-proxy --enable-ipv6 --enable-ares --disable-threaded-resolver \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-websockets \
    --disable-manual --disable-libcurl-option --disable-sspi --disable-crypto-auth \
    --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-unix-sockets --disable-cookies \
    --disable-doh --disable-mime --disable-dateparse --disable-netrc --disable-progress-meter \
    --disable-dnsshuffle --disable-get-easy-options --disable-alt-svc --disable-hsts \
    --disable-headers-api --disable-openssl-auto-load-config --disable-socketpair \
    --with-openssl --with-zlib --with-brotli --with-zstd \
    --with-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
    --without-hyper --without-libpsl --without-libgsasl --without-libssh2 --without-libssh \
    --without-wolfssh --without-librtmp --without-libidn2 --without-gssapi \
    --without-ca-bundle --without-ca-path --without-ca-fallback \
    --without-zsh-functions-dir --without-fish-functions-dir
) >"$cache/configure.log" 2>&1 || fail configure "$cache/configure.log"

log "building"
jobs=${JOBS:-$(nproc)}
(
  make -C "$build/lib" -j "$jobs" &&
  make -C "$build/lib" install &&
  make -C "$build/include" install
) >"$cache/make.log" 2>&1 || fail make "$cache/make.log"
rm -f "$prefix/lib/libcurl.la"
cp "$cache/configure.log" "$prefix/configure.log"
echo "$version" >"$prefix/version"
date -u +%Y-%m-%dT%H:%M:%SZ >"$prefix/done"
rm -rf "$src" "$build" "$apt"
# Older builds of the same target that nothing has asked for in 60 days.
find "$base" -mindepth 3 -maxdepth 3 -path "$base/$target-*/prefix/done" -mtime +60 |
  while read -r old; do rm -rf "${old%/prefix/done}"; done
log "curl $version for $target built in $(( $(date +%s) - started )) s (cache $cache)"
echo "$prefix"
