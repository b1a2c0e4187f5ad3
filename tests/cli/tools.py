"""What every test that runs the tool shares: the variables scrubbed from
its environment, and the programs and modules a test needs beyond the tool.

Outside CI a missing one skips the test and says which package group of
scripts/install-deps.sh brings it. In CI (CI=true) it fails the test: there
a skip would hide an install step that is missing.
"""

import importlib
import os
import shutil

import pytest

# Variables that change what the tool does; none may leak in from the caller,
# in the cli tests or in the packaging recipes.
SCRUBBED_PREFIXES = ("MIRDAX_", "SSL_CERT_", "CURL_")
SCRUBBED = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
            "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}


def scrubbed(name):
    """Whether the variable `name` is kept from the tool."""
    return name in SCRUBBED or name.startswith(SCRUBBED_PREFIXES)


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
