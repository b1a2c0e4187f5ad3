"""The release archive that scripts/release-files.sh makes from the build tree."""

import platform
import re
import tarfile

import pytest

from helpers import BUILD, ROOT, need, run

EPOCH = 1700000000


def project_version():
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def release(out, umask):
    script = ROOT / "scripts" / "release-files.sh"
    command = f'umask {umask} && exec "$0" "$@"'
    done = run("sh", "-c", command, script, BUILD, project_version(), platform.machine(), out,
               env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "SOURCE_DATE_EPOCH": str(EPOCH)},
               timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    [archive] = out.glob("*.tar.gz")
    [deb] = out.glob("*.deb")
    return archive, deb


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    need("cmake", "cpack", "tar", "gzip")
    base = tmp_path_factory.mktemp("release")
    return release(base / "first", "022"), release(base / "second", "077")


def test_archive_holds_the_installed_tree_and_the_licences(archives):
    (archive, _), _ = archives
    name = f"korvenna-{project_version()}-linux-{platform.machine()}"
    assert archive.name == f"{name}.tar.gz"
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
        files = {m.name[len(name) + 1:]: m for m in members if m.isfile()}
        assert sorted(files) == [
            "bin/korvenna",
            "share/bash-completion/completions/korvenna",
            "share/doc/korvenna/Apache-2.0",
            "share/doc/korvenna/GCC-exception-3.1",
            "share/doc/korvenna/GPL-3",
            "share/doc/korvenna/LGPL-2.1",
            "share/doc/korvenna/LICENSE",
            "share/doc/korvenna/README.md",
            "share/doc/korvenna/changelog.gz",
            "share/doc/korvenna/copyright",
            "share/fish/vendor_completions.d/korvenna.fish",
            "share/man/man1/korvenna.1.gz",
            "share/zsh/site-functions/_korvenna",
        ]
        for doc, source in [("LICENSE", "LICENSE"), ("README.md", "README.md"),
                            ("Apache-2.0", "packaging/Apache-2.0"),
                            ("LGPL-2.1", "packaging/LGPL-2.1"), ("GPL-3", "packaging/GPL-3"),
                            ("GCC-exception-3.1", "packaging/GCC-exception-3.1"),
                            ("copyright", "packaging/copyright")]:
            data = tar.extractfile(files[f"share/doc/korvenna/{doc}"]).read()
            assert data == (ROOT / source).read_bytes(), doc
    assert [m.name for m in members] == sorted(m.name for m in members)
    for m in members:
        executable = m.isdir() or m.name.endswith("/bin/korvenna")
        assert (m.uid, m.gid, m.uname, m.gname, m.mtime, m.mode) == (
            0, 0, "", "", EPOCH, 0o755 if executable else 0o644), m.name


def test_release_bytes_follow_neither_clock_nor_umask(archives):
    first, second = archives
    for a, b in zip(first, second):
        assert a.read_bytes() == b.read_bytes(), a.name
    # gzip's header: no time stamp, no file name.
    header = first[0].read_bytes()[:10]
    assert header[4:8] == b"\0\0\0\0" and not header[3] & 0x08
