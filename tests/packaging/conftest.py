import os
import sys

import pytest

from helpers import BUILD, ROOT, need, run

sys.path.insert(0, str(ROOT / "tests" / "cli"))
from relay import relay_fixtures  # noqa: E402

_clean_relay, clean_relay = relay_fixtures("clean_relay")


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The tree that `cmake --install` lays out under DESTDIR with prefix /usr."""
    need("cmake")
    destdir = tmp_path_factory.mktemp("install") / "root"
    out = run("cmake", "--install", BUILD, "--prefix", "/usr",
              env=dict(os.environ, DESTDIR=str(destdir)))
    assert out.returncode == 0, out.stderr.decode()
    return destdir
