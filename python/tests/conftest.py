import atexit
import os
import shutil
import tempfile

import pytest

# Test modules import kivo_sdk at collection, before any fixture runs: give
# that import a temporary HOME too, so the privacy flag never lands in the
# real one.
_session_home = tempfile.mkdtemp(prefix="kivo_pytest_home_")
atexit.register(shutil.rmtree, _session_home, True)
os.environ["HOME"] = _session_home
os.environ["KIVO_TELEMETRY_DISABLE"] = "1"


@pytest.fixture(autouse=True)
def _isolated_home(tmp_path, monkeypatch):
    """Every test runs with a temporary HOME and telemetry off."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("KIVO_TELEMETRY_DISABLE", "1")
    yield home
