import gzip
import os
import re

import pytest

from helpers import MAN_PAGE, ROOT, need, run, usage_listing

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
            "EXAMPLES", "SECURITY"]


def rendered():
    """The page as man shows it, wide enough that no entry is wrapped."""
    need("man")
    env = dict(os.environ, MANWIDTH="250", LC_ALL="C.UTF-8")
    out = run("man", "-l", MAN_PAGE, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.decode()


def section(text, name):
    match = re.search(rf"^{name}\n(.*?)(?=^[A-Z][A-Z ]+\n)", text, re.M | re.S)
    assert match, f"no section {name}"
    return match.group(1)


def entries(body):
    """Tagged entries of a section: heading line -> first line of its text."""
    lines = [line for line in body.splitlines() if line.strip()]
    found = {}
    for heading, text in zip(lines, lines[1:]):
        if re.match(r" {7}\S", heading) and re.match(r" {14}\S", text):
            found[heading.strip()] = text.strip()
    return found


@pytest.mark.parametrize("command, report", [
    (["mandoc", "-T", "lint", "-W", "all"], "stdout"),
    (["man", "--warnings", "-l"], "stderr"),
], ids=["mandoc-lint", "man-warnings"])
def test_page_has_no_warnings(command, report):
    need(command[0])
    out = run(*command, MAN_PAGE, env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
    assert (out.returncode, getattr(out, report).decode()) == (0, "")


def test_sections_come_in_order():
    headings = re.findall(r"^([A-Z][A-Z ]+)$", rendered(), re.M)
    assert [h for h in headings if h in SECTIONS] == SECTIONS


def test_options_are_those_of_the_usage_listing():
    options = entries(section(rendered(), "OPTIONS"))
    assert options.pop("-h, -help").startswith("Print the usage listing")
    assert options.pop("-version, --version").startswith("Print the version of korvenna")
    by_name = {heading.split()[0][1:]: text for heading, text in options.items()}
    listed = dict(usage_listing())
    assert sorted(by_name) == sorted(listed)
    for name, usage in listed.items():
        assert by_name[name].startswith(usage), name


def test_environment_names_every_variable():
    variables = set(entries(section(rendered(), "ENVIRONMENT")))
    from_listing = {re.search(r"env: (MIRDAX_\w+)", usage).group(1)
                    for _, usage in usage_listing() if "env: MIRDAX_" in usage}
    assert len(from_listing) == 8
    assert from_listing | {"MIRDAX_DEBUG", "MIRDAX_RETRY_FOR", "HTTP_PROXY, http_proxy", "HTTPS_PROXY, https_proxy",
                           "NO_PROXY, no_proxy", "SSL_CERT_FILE, SSL_CERT_DIR"} == variables


def test_date_comes_from_source_date_epoch(tmp_path):
    """Two builds at different times with the same SOURCE_DATE_EPOCH give the same bytes."""
    need("cmake", "gzip")
    pages = []
    for build in ("a", "b"):
        output = tmp_path / build / "korvenna.1"
        out = run("cmake", f"-DINPUT={ROOT / 'doc' / 'korvenna.1.in'}", f"-DOUTPUT={output}",
                  "-DGZIP=gzip", "-DPROJECT_VERSION=9.8.7",
                  "-DKORVENNA_DEFAULT_URL=https://relay.example", "-P",
                  ROOT / "cmake" / "ManPage.cmake",
                  env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
        assert out.returncode == 0, out.stderr
        pages.append(output.with_suffix(".1.gz").read_bytes())
    text = gzip.decompress(pages[0]).decode()
    assert '.TH KORVENNA 1 2023-11-14 "korvenna 9.8.7"' in text
    assert "default: https://relay.example)" in text
    assert "@" not in text
    assert pages[0] == pages[1]
