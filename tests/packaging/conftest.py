import os

import pytest

from helpers import BUILD, need, run
from relay import Relay  # beside the cli tests; helpers puts them on sys.path


@pytest.fixture(scope="session")
def relay():
    r = Relay()
    yield r
    r.stop()


@pytest.fixture
def clean_relay(relay):
    relay.reset()
    yield relay
    relay.reset()


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The tree that `cmake --install` lays out under DESTDIR with prefix /usr."""
    need("cmake")
    destdir = tmp_path_factory.mktemp("install") / "root"
    out = run("cmake", "--install", BUILD, "--prefix", "/usr",
              env=dict(os.environ, DESTDIR=str(destdir)))
    assert out.returncode == 0, out.stderr.decode()
    return destdir
