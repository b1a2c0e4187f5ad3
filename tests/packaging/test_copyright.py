"""The licences in /usr/share/doc/korvenna/copyright: every library linked
into the executable has its paragraph, and every licence named has its text."""

import re

import pytest

from helpers import BUILD, ROOT, need, run

COPYRIGHT = ROOT / "packaging" / "copyright"


def paragraphs():
    """Each paragraph as a dict of its fields, continuation lines kept."""
    found = []
    for block in COPYRIGHT.read_text().strip().split("\n\n"):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[name] += "\n" + line
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        found.append(fields)
    return found


def words(text):
    return re.sub(r"[\s.]+", " ", text).strip()


def licence_names(expression):
    return set(re.split(r"\s+(?:or|and)\s+", expression.splitlines()[0].strip()))


def test_every_licence_named_has_its_text_once():
    files = [p for p in paragraphs() if "Files" in p]
    texts = [p for p in paragraphs() if "Files" not in p and "License" in p and "Format" not in p]
    named = set().union(*(licence_names(p["License"]) for p in files))
    given = [p["License"].splitlines()[0] for p in texts]
    assert sorted(given) == sorted(named)
    assert all(len(p["License"].splitlines()) > 1 for p in texts)


def test_the_project_is_mit_licensed_as_license_says():
    [own] = [p for p in paragraphs() if p.get("Files") == "*"]
    assert own["License"] == "MIT"
    [mit] = [p for p in paragraphs() if "Files" not in p and p.get("License", "").startswith("MIT\n")]
    permission = mit["License"].split("\n", 1)[1].replace("\n .\n", "\n")
    assert words(permission) in words((ROOT / "LICENSE").read_text())


def linked_archives():
    """The static archives the build links, from its cache."""
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.findall(r"^KORVENNA_STATIC_\w+:FILEPATH=(/\S+\.a)$", cache, re.M)


def source_package(path):
    need("dpkg-query")
    owner = run("dpkg-query", "-S", path)
    assert owner.returncode == 0, owner.stderr.decode()
    # "libssl-dev:amd64: /usr/lib/...": with the arm64 package beside it
    # (multiarch), the bare name would ask for both.
    package = owner.stdout.decode().split(": ")[0]
    out = run("dpkg-query", "-W", "-f", "${source:Package}", package)
    return out.stdout.decode()


def test_each_embedded_library_has_its_paragraph():
    archives = linked_archives()
    if not archives:
        pytest.skip("linked against the system's shared libcurl: nothing embedded")
    sources = {"curl"} | {source_package(a) for a in archives}
    covered = {p["Files"] for p in paragraphs() if "Files" in p}
    assert {f"embedded/{s}/*" for s in sources} <= covered
