import fcntl
import os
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


@pytest.fixture
def installed_package(package):
    """The package installed with dpkg on this machine, and removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("dpkg -i needs root")
    need("dpkg")
    # Test runs of two build trees on one machine take turns.
    with open("/run/lock/korvenna-package-test", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        out = run("dpkg", "-i", package)
        try:
            assert out.returncode == 0, out.stdout.decode() + out.stderr.decode()
            yield
        finally:
            removed = run("dpkg", "-r", "korvenna")
            assert removed.returncode == 0, removed.stderr.decode()
        assert not os.path.exists("/usr/bin/korvenna")


def test_installed_package_runs_and_has_its_manual(installed_package, tmp_path):
    # The package's files, not any under /usr/local.
    env = dict(os.environ, PATH="/usr/bin:/bin", MANPATH="/usr/share/man", MANPAGER="cat",
               MANWIDTH="80", LC_ALL="C.UTF-8", HOME=str(tmp_path))
    help_ = run("korvenna", "-h", env=env)
    assert (help_.returncode, help_.stderr.splitlines()[0]) == (0, b"Usage of korvenna:")
    manual = run("man", "korvenna", env=env)
    assert manual.returncode == 0, manual.stderr.decode()
    assert b"korvenna - send one message to a relay service" in manual.stdout

    # Each shell finds the completion in its own default place.
    bash = run("bash", "--norc", "--noprofile", "-c",
               "source /usr/share/bash-completion/bash_completion;"
               "__load_completion korvenna && complete -p korvenna", env=env)
    assert bash.stdout == b"complete -F _korvenna korvenna\n", bash.stderr
    zsh = run("zsh", "-fc", "autoload -Uz compinit; compinit -u -D; print -r -- $_comps[korvenna]",
              env=env)
    assert zsh.stdout == b"_korvenna\n", zsh.stderr
    fish = run("fish", "-c", "complete -C 'korvenna --s'", env=env)
    assert [m.split(b"\t")[0] for m in fish.stdout.splitlines()] == [b"--service", b"--subject"]
