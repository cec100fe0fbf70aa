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


@pytest.fixture
def runs_beside():
    """runs_beside(call) -> (result, n): n counts the steps another Python thread
    took while `call` ran. Forced switches are off meanwhile, so that thread only
    runs while `call` has the interpreter lock released."""
    import sys
    import threading
    import time

    def run(call):
        count = [0]
        stop = threading.Event()

        def counter():
            while not stop.is_set():
                count[0] += 1
                time.sleep(0)

        old = sys.getswitchinterval()
        sys.setswitchinterval(60)
        t = threading.Thread(target=counter, daemon=True)
        t.start()
        try:
            before = count[0]
            result = call()
            return result, count[0] - before
        finally:
            stop.set()
            t.join()
            sys.setswitchinterval(old)

    return run
