"""What the Python benchmarks share: a quiet temporary home and a rate timer.

Scripts in this folder import it directly; those in bench/python put this
folder on sys.path first.
"""
import contextlib
import json
import os
import tempfile
import time
from pathlib import Path


@contextlib.contextmanager
def quiet_home(log: str = "warn"):
    """A temporary HOME whose privacy notice counts as shown (no print, no
    file write in the figures), telemetry off and logging at `log`. The
    environment keeps these settings; the folder goes at the end."""
    with tempfile.TemporaryDirectory() as home:
        storage = Path(home, ".kivo", "sdk")
        storage.mkdir(parents=True)
        (storage / "storage.json").write_text(json.dumps({"privacy_notice_shown": True}))
        os.environ.update(HOME=home, KIVO_TELEMETRY_DISABLE="1", KIVO_LOG=log)
        yield Path(home)


def rate(call, seconds: float) -> float:
    """Calls per second over at least `seconds`, after a short warm-up."""
    for _ in range(200):
        call()
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(50):
            call()
        n += 50
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed
