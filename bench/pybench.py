"""What the Python benchmarks share: a quiet temporary home, a rate timer and
the wake-ups of the process's threads.

Scripts in this folder import it directly; those in bench/python put this
folder on sys.path first.
"""
import contextlib
import json
import os
import tempfile
import threading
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


def thread_switches() -> dict:
    """Per thread other than the calling one: (name, voluntary context switches)."""
    out = {}
    for t in os.listdir("/proc/self/task"):
        if int(t) == threading.get_native_id():
            continue
        try:
            status = open(f"/proc/self/task/{t}/status").read()
            name = open(f"/proc/self/task/{t}/comm").read().strip()
        except OSError:
            continue
        out[t] = (name, int(status.split("voluntary_ctxt_switches:")[1].split()[0]))
    return out
