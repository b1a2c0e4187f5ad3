#!/usr/bin/env python3
"""Writes an SPDX 2.3 document (JSON) per release architecture into DIST:
korvenna-VERSION-linux-ARCH.spdx.json, naming the release archive and Debian
package, every library the static executable bundles with the exact version
of the Debian package it came from, its Debian source package, licence and
package URL, and the compilers that built it, as found on this machine (the
release root, under `make release`).

    scripts/sbom.py DIST ARCH=BUILD_DIR...

BUILD_DIR is the architecture's release build tree; its CMake cache tells
the version, the Debian architecture and the static libcurl's prefix, whose
`version` file holds the Debian source version of curl that was built. The
document's time and name follow SOURCE_DATE_EPOCH and the files' contents, so
two builds of one commit give the same bytes.
"""

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import time
import urllib.parse

DISTRO = "debian-12"

# Each bundled library: the Debian package its static archive (and headers)
# come from on the build machine (of the target's architecture), and its
# licence as packaging/copyright has it. The C and C++ runtimes of a cross
# build come from Debian's cross packages (libc6-dev-armhf-cross, say).
BUNDLED = [
    ("openssl", "libssl-dev", "Apache-2.0"),
    ("nghttp2", "libnghttp2-dev", "MIT"),
    ("c-ares", "libc-ares-dev", "MIT AND ISC"),
    ("zlib", "zlib1g-dev", "Zlib"),
    ("brotli", "libbrotli-dev", "MIT"),
    ("zstd", "libzstd-dev", "BSD-3-Clause OR GPL-2.0-only"),
]
RUNTIMES = [
    ("glibc", "libc6-dev", "LGPL-2.1-or-later"),
    ("libstdc++", "libstdc++-12-dev", "GPL-3.0-or-later WITH GCC-exception-3.1"),
]
TOOLS = ["gcc-12{triplet}", "g++-12{triplet}", "binutils{triplet}", "cmake", "make", "dpkg-dev"]


def cmake_cache(build):
    values = {}
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line and not line.startswith(("#", "//")) and "=" in line:
            name, value = line.split("=", 1)
            values[name.split(":", 1)[0]] = value
    return values


def installed(package):
    """(binary version, source package, source version, architecture) of an installed package."""
    fields = "${Version}\t${source:Package}\t${source:Version}\t${Architecture}"
    out = subprocess.run(["dpkg-query", "-W", "-f", fields, package], check=True,
                         capture_output=True, text=True).stdout
    return tuple(out.split("\t"))


def purl(name, version, arch):
    return (f"pkg:deb/debian/{name}@{urllib.parse.quote(version, safe='')}"
            f"?arch={arch}&distro={DISTRO}")


def spdx_id(text):
    return "SPDXRef-" + "".join(c if c.isalnum() or c in ".-" else "-" for c in text)


def package(name, version, licence, locator, source=None, comment=None):
    entry = {
        "name": name,
        "SPDXID": spdx_id(f"Package-{name}"),
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": licence,
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": locator}],
    }
    if source:
        entry["sourceInfo"] = source
    if comment:
        entry["comment"] = comment
    return entry


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def document(dist, arch, build):
    cache = cmake_cache(build)
    version = cache["CMAKE_PROJECT_VERSION"]
    cross = cache.get("KORVENNA_TARGET", "")
    host_arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                               capture_output=True, text=True).stdout.strip()
    deb_arch = host_arch
    if cross:
        deb_arch = subprocess.run(["dpkg-architecture", "-t", cross, "-q", "DEB_HOST_ARCH"],
                                  check=True, capture_output=True, text=True).stdout.strip()
    prefix = pathlib.Path(cache["KORVENNA_CURL_STATIC_PREFIX"])
    curl_version = (prefix / "version").read_text().strip()
    name = f"korvenna-{version}-linux-{arch}"
    archive = dist / f"{name}.tar.gz"
    deb = dist / f"korvenna_{version}_{deb_arch}.deb"
    executable = build / "korvenna"
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))

    own = {
        "name": "korvenna",
        "SPDXID": "SPDXRef-Package-korvenna",
        "versionInfo": version,
        "supplier": "Organization: korvenna developers",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "packageFileName": archive.name,
        "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(archive)}],
        "licenseConcluded": "MIT",
        "licenseDeclared": "MIT",
        "copyrightText": "2026 korvenna developers",
        "primaryPackagePurpose": "APPLICATION",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:generic/korvenna@{version}?arch={arch}"}],
        "comment": (f"One static executable for Linux on {arch} (Debian architecture "
                    f"{deb_arch}); {deb.name} holds the same executable. "
                    f"SHA-256 of the executable: {sha256(executable)}."),
    }
    packages = [own]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": own["SPDXID"]}]

    curl = package("curl", curl_version, "curl", purl("curl", curl_version, "source"),
                   comment="libcurl, built from this Debian source package with the patches "
                           "of scripts/curl-patches")
    packages.append(curl)
    relationships.append({"spdxElementId": own["SPDXID"], "relationshipType": "STATIC_LINK",
                          "relatedSpdxElement": curl["SPDXID"]})

    # Each named as its Debian source package, with that package's version.
    linked = [(c, f"{b}:{deb_arch}", deb_arch, lic) for c, b, lic in BUNDLED]
    linked += [(c, f"{b}-{deb_arch}-cross", "all", lic) if cross else
               (c, f"{b}:{deb_arch}", deb_arch, lic) for c, b, lic in RUNTIMES]
    for component, binary, purl_arch, licence in linked:
        binary_version, source, source_version, _ = installed(binary)
        bare = binary.split(":")[0]
        # Debian's cross runtimes come from one source for all libraries
        # (cross-toolchain-base); their own version names the library's.
        version = binary_version if bare.endswith("-cross") else source_version
        entry = package(component, version, licence,
                        purl(bare, binary_version, purl_arch),
                        source=f"Debian source package {source} {source_version}, "
                               f"linked from {bare} {binary_version}")
        packages.append(entry)
        relationships.append({"spdxElementId": own["SPDXID"], "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": entry["SPDXID"]})

    for tool in TOOLS:
        tool = tool.format(triplet=f"-{cross}" if cross else "")
        tool_version, source, source_version, tool_arch = installed(tool)
        entry = package(tool, tool_version, "NOASSERTION", purl(tool, tool_version, tool_arch),
                        source=f"Debian source package {source} {source_version}")
        entry["SPDXID"] = spdx_id(f"Tool-{tool}")
        packages.append(entry)
        relationships.append({"spdxElementId": entry["SPDXID"],
                              "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": own["SPDXID"]})

    body = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "creators": ["Tool: korvenna scripts/sbom.py"],
            "comment": "Versions as installed in the Debian 12 root the release was built in.",
        },
        "packages": packages,
        "relationships": relationships,
    }
    digest = hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()
    body["documentNamespace"] = f"https://korvenna.invalid/spdx/{name}-{digest}"
    path = dist / f"{name}.spdx.json"
    path.write_text(json.dumps(body, indent=2) + "\n")


def main(argv):
    if len(argv) < 3 or any("=" not in a for a in argv[2:]):
        sys.exit(f"usage: {argv[0]} DIST ARCH=BUILD_DIR...")
    dist = pathlib.Path(argv[1])
    for pair in argv[2:]:
        arch, build = pair.split("=", 1)
        document(dist, arch, pathlib.Path(build))


if __name__ == "__main__":
    main(sys.argv)
