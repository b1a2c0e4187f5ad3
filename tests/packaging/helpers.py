"""Paths and small helpers shared by the packaging checks."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The relay stand-in and the tool checks live beside the cli tests.
sys.path.insert(0, str(ROOT / "tests" / "cli"))
import tools  # noqa: E402
BUILD = pathlib.Path(os.environ.get("KORVENNA_BUILD_DIR") or ROOT / "build")
BINARY = pathlib.Path(os.environ.get("KORVENNA") or BUILD / "korvenna")
COMPLETIONS = ROOT / "completions"
MAN_PAGE = BUILD / "doc" / "korvenna.1"


def need(*programs):
    tools.need(*programs, group="packaging")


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
