"""Paths and small helpers shared by the packaging checks."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("KORVENNA_BUILD_DIR") or ROOT / "build")
BINARY = pathlib.Path(os.environ.get("KORVENNA") or BUILD / "korvenna")
COMPLETIONS = ROOT / "completions"
MAN_PAGE = BUILD / "doc" / "korvenna.1"


def need(*tools):
    """Fails, naming the package group, when a tool the check runs is missing."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        pytest.fail(f"missing {' '.join(missing)}: run scripts/install-deps.sh packaging")


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in args], **kwargs)


def usage_listing():
    """(name, usage text) of every option, as the built executable lists them."""
    out = run(BINARY, "-h")
    assert out.returncode == 0, out.stderr
    lines = out.stderr.decode().splitlines()[1:]
    names = [line.split()[0][1:] for line in lines[0::2]]
    usages = [line.strip() for line in lines[1::2]]
    return list(zip(names, usages))
