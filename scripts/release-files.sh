#!/usr/bin/env bash
# Writes the release files of one build tree into OUT_DIR: the archive
# korvenna-VERSION-linux-PROCESSOR.tar.gz, the installed tree (bin/, share/)
# under a directory of the same name with README.md, LICENSE and the bundled
# libraries' licences in share/doc/korvenna, and the Debian package.
#
#   scripts/release-files.sh BUILD_DIR VERSION PROCESSOR OUT_DIR
#
# The korvenna_release target runs it with the project's version. Two runs
# on one commit give the same bytes wherever the tree is: every time stamp is
# SOURCE_DATE_EPOCH (the last commit's unless set), members are in name
# order, owned by 0/0, with modes that do not follow the caller's umask.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 BUILD_DIR VERSION PROCESSOR OUT_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
version=$2
processor=$3
out=$4
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# CPack gives the members of the .deb's outer archive the modes of the files
# it writes.
umask 022

# The package first: CPack brings every target of the tree up to date, the
# manual page too (it follows SOURCE_DATE_EPOCH), before the archive copies it.
stage=$build/release-stage
rm -rf "$stage" "$out"
mkdir -p "$stage/deb" "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/deb" >/dev/null
shopt -s nullglob
debs=("$stage/deb"/korvenna_"$version"_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "release-files.sh: CPack wrote no korvenna_$version .deb" >&2; exit 1; }

name=korvenna-$version-linux-$processor
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
doc=$stage/$name/share/doc/korvenna
# The full licence texts that packaging/copyright finds in
# /usr/share/common-licenses on Debian, for machines without it.
install -m 644 "$root/README.md" "$root/LICENSE" "$root"/packaging/{Apache-2.0,LGPL-2.1,GPL-3,GCC-exception-3.1} \
  "$doc"
tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" --mode=u=rwX,go=rX -C "$stage" "$name" |
  gzip -9 -n >"$out/$name.tar.gz"
cp "${debs[0]}" "$out/"

rm -rf "$stage"
