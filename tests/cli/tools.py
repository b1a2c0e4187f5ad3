"""Programs and modules a test needs beyond the tool itself.

Outside CI a missing one skips the test and says which package group of
scripts/install-deps.sh brings it. In CI (CI=true) it fails the test: there
a skip would hide an install step that is missing.
"""

import importlib
import os
import shutil

import pytest


def in_ci():
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


def unavailable(reason):
    if in_ci():
        pytest.fail(f"{reason} (CI=true: not skipped)", pytrace=False)
    pytest.skip(reason)


def installer(group):
    return f"scripts/install-deps.sh {group}" if group else "scripts/install-deps.sh"


def need(*programs, group=None):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        unavailable(f"{' '.join(missing)} not installed; {installer(group)} installs it")


def need_module(name, package, group=None):
    """The imported module."""
    try:
        return importlib.import_module(name)
    except ImportError:
        unavailable(f"Python module {name} not installed; {installer(group)} installs {package}")
