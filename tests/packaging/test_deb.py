import os
import pathlib
import re

import pytest

from helpers import BUILD, ROOT, need, run


def fields(deb):
    out = run("dpkg-deb", "--field", deb)
    assert out.returncode == 0, out.stderr
    found = {}
    for line in out.stdout.decode().splitlines():
        if not line.startswith(" "):
            name, _, value = line.partition(": ")
            found[name] = value
    return found


def latest_changelog_entry():
    text = (ROOT / "packaging" / "changelog").read_text()
    version = re.match(r"korvenna \(([^)]+)\)", text).group(1)
    maintainer = re.search(r"^ -- (.+>)  ", text, re.M).group(1)
    return version, maintainer


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    need("cpack", "dpkg-deb", "dpkg-shlibdeps", "file")
    directory = tmp_path_factory.mktemp("package")
    out = run("cpack", "--config", BUILD / "CPackConfig.cmake", "-B", directory)
    assert out.returncode == 0, out.stdout.decode() + out.stderr.decode()
    [deb] = directory.glob("*.deb")
    return deb


def test_control_fields(package):
    control = fields(package)
    version, maintainer = latest_changelog_entry()
    assert (control["Package"], control["Version"], control["Maintainer"], control["Section"],
            control["Priority"]) == ("korvenna", version, maintainer, "net", "optional")
    depends = [d.split()[0] for d in control["Depends"].split(", ")]
    assert "ca-certificates" in depends
    # Linked against the system's libcurl, the package depends on it; linked
    # statically, on nothing else.
    static = b"statically linked" in run("file", "-b", BUILD / "korvenna").stdout
    assert ("libcurl4" in depends) != static, depends
    if static:
        assert depends == ["ca-certificates"]


def test_lintian_finds_no_errors_or_warnings(package):
    need("lintian")
    out = run("lintian", "--pedantic", "--display-info", package)
    tags = [line for line in out.stdout.decode().splitlines() if re.match(r"[A-Z]: ", line)]
    print("\n".join(tags))
    assert [t for t in tags if t[0] in "EW"] == []
    assert out.returncode == 0, out.stderr.decode()


def scratch_root(directory):
    """A root for dpkg --root whose database holds what this machine has
    installed, korvenna aside, so that dependencies are checked as on the
    machine, but none of its files."""
    admin = directory / "var" / "lib" / "dpkg"
    for sub in ("info", "updates", "triggers"):
        (admin / sub).mkdir(parents=True)
    stanzas = pathlib.Path("/var/lib/dpkg/status").read_text().split("\n\n")
    kept = [s for s in stanzas if s.strip() and not s.startswith("Package: korvenna\n")]
    (admin / "status").write_text("\n\n".join(kept) + "\n")
    names = run("dpkg-query", "--admindir", admin, "-W", "-f", "${binary:Package}\n")
    assert names.returncode == 0, names.stderr.decode()
    # Empty file lists, or dpkg warns about each package on removal.
    for name in names.stdout.decode().split():
        (admin / "info" / f"{name}.list").touch()
    return directory


def dpkg(root, *args):
    # Not the machine's log either; --force-not-root lets any user run this.
    return run("dpkg", f"--root={root}", "--log=/dev/null", "--force-not-root", *args)


@pytest.fixture
def installed_package(package, tmp_path):
    """The package installed into a scratch root; removed again afterwards."""
    need("dpkg", "dpkg-query")
    root = scratch_root(tmp_path / "root")
    out = dpkg(root, "-i", package)
    assert (out.returncode, out.stderr.decode()) == (0, "")
    yield root
    removed = dpkg(root, "-r", "korvenna")
    assert (removed.returncode, removed.stderr.decode()) == (0, "")
    left = [p.relative_to(root) for p in root.rglob("*")
            if p.is_file() and not p.is_relative_to(root / "var" / "lib" / "dpkg")]
    assert left == []


def test_installed_package_runs_and_has_its_manual(installed_package, tmp_path):
    root = installed_package
    usr = root / "usr"
    # The package's files only: its man page and completions are found where
    # man and the shells look under a data directory.
    env = dict(os.environ, PATH=f"{usr / 'bin'}:/usr/bin:/bin", MANPATH=str(usr / "share/man"),
               XDG_DATA_DIRS=str(usr / "share"), MANPAGER="cat", MANWIDTH="80",
               LC_ALL="C.UTF-8", HOME=str(tmp_path))
    help_ = run(usr / "bin/korvenna", "-h", env=env)
    assert (help_.returncode, help_.stderr.splitlines()[0]) == (
        0, b"Usage of %s:" % bytes(usr / "bin/korvenna"))
    manual = run("man", "korvenna", env=env)
    assert manual.returncode == 0, manual.stderr.decode()
    assert b"korvenna - send one message to a relay service" in manual.stdout
    copyright_ = (usr / "share/doc/korvenna/copyright").read_text()
    assert copyright_.startswith("Format: https://www.debian.org/doc/packaging-manuals/")

    bash = run("bash", "--norc", "--noprofile", "-c",
               "source /usr/share/bash-completion/bash_completion;"
               "__load_completion korvenna && complete -p korvenna", env=env)
    assert bash.stdout == b"complete -F _korvenna korvenna\n", bash.stderr
    zsh = run("zsh", "-fc", f"fpath=({usr}/share/zsh/vendor-completions $fpath);"
              "autoload -Uz compinit; compinit -u -D; print -r -- $_comps[korvenna]", env=env)
    assert zsh.stdout == b"_korvenna\n", zsh.stderr
    fish = run("fish", "-c", "complete -C 'korvenna --s'", env=env)
    assert [m.split(b"\t")[0] for m in fish.stdout.splitlines()] == [b"--service", b"--subject"]
