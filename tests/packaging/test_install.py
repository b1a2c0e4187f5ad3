import gzip
import stat

from helpers import MAN_PAGE, run

LAYOUT = {
    "usr/bin/korvenna": 0o755,
    "usr/share/man/man1/korvenna.1.gz": 0o644,
    "usr/share/bash-completion/completions/korvenna": 0o644,
    "usr/share/zsh/vendor-completions/_korvenna": 0o644,
    "usr/share/fish/vendor_completions.d/korvenna.fish": 0o644,
    "usr/share/doc/korvenna/copyright": 0o644,
    "usr/share/doc/korvenna/changelog.gz": 0o644,
}


def test_installs_each_file_in_its_conventional_place(installed):
    files = {str(p.relative_to(installed)): stat.S_IMODE(p.stat().st_mode)
             for p in installed.rglob("*") if p.is_file()}
    assert files == LAYOUT
    directories = {str(p.relative_to(installed)): stat.S_IMODE(p.stat().st_mode)
                   for p in installed.rglob("*") if p.is_dir()}
    assert set(directories.values()) == {0o755}, directories


def test_installed_files_work(installed):
    out = run(installed / "usr/bin/korvenna", "-h")
    assert (out.returncode, out.stderr.splitlines()[0]) == (0, b"Usage of %s:" % bytes(
        installed / "usr/bin/korvenna"))
    page = gzip.decompress((installed / "usr/share/man/man1/korvenna.1.gz").read_bytes())
    assert page == MAN_PAGE.read_bytes()
    changelog = gzip.decompress((installed / "usr/share/doc/korvenna/changelog.gz").read_bytes())
    assert changelog.startswith(b"korvenna (")
