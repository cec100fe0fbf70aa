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


def pytest_collection_modifyitems(items):
    """The long tests first: a parallel run that hands out tests one at a time
    (scripts/test's --dist loadgroup) starts each on a worker of its own and
    shares out the short ones meanwhile, instead of waiting at the end."""
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


@pytest.fixture(scope="session", autouse=True)
def _leaks_fail_the_run():
    """Under LeakSanitizer (the ASan run), leaks are looked for as the session
    ends, and fail it: each worker of a parallel run (pytest -n) is a process
    of its own, whose report at exit would fail nothing, as the run's status
    is its controller's."""
    yield
    if "detect_leaks=1" not in os.environ.get("ASAN_OPTIONS", ""):
        return
    import ctypes

    check = getattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check", None)
    if check is not None:
        assert check() == 0, "LeakSanitizer found leaks: its report is on standard error"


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


def count_leaks(op, rounds=60, warm_up=20):
    """Runs `op` `warm_up` times, then `rounds` times more, and counts what
    those rounds left behind, as pybind11's suite counts live instances and
    CPython's leak hunt counts blocks: the objects of the bindings still
    alive (pybind11's registered instances, counted by the leak probe module
    built beside kivo_sdk), the objects the collector tracks, and the blocks
    the interpreter's allocators hold (traced by tracemalloc: pymalloc's own
    count leaves out the blocks over 512 bytes it hands to malloc, and is 0
    where pymalloc is off, as in the ASan run). Judged on the growth over all
    the rounds, so that a leak of one object in ten calls is reported, of
    any kind (see `least` below). The one leak check of the suite (the
    `leak_check` fixture)."""
    import gc
    import sys
    import tracemalloc
    from array import array
    from pathlib import Path

    import kivo_sdk

    sys.path.insert(0, str(Path(kivo_sdk.__file__).parent / "leak_probe"))
    import kivo_leak_probe

    names = ("binding objects alive", "tracked objects", "allocated blocks")
    # Counts go into a buffer made beforehand: storing them keeps no object.
    seen = array("q", bytes(8 * len(names) * 2))

    def settle():
        # The type attribute cache keeps a reference to the name it was last
        # asked for in each of its 4096 slots: a name made afresh for each
        # lookup (C code's PyObject_GetAttrString, reprlib's "repr_" + type
        # name) stays until its slot is taken, so the cache holds more
        # strings for thousands of rounds. Emptied, as CPython's leak hunt
        # empties it.
        sys._clear_type_cache()
        for _ in range(3):
            gc.collect()

    def count(at):
        settle()
        seen[at] = kivo_leak_probe.live_instances()
        seen[at + 1] = len(gc.get_objects())
        seen[at + 2] = len(tracemalloc.take_snapshot().traces)

    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        # Counted from after the first calls, which fill what then stays
        # filled (imports, caches of first use, free lists).
        for _ in range(warm_up):
            op()
        count(0)
        for _ in range(rounds):
            op()
        count(len(names))
    finally:
        if started:
            tracemalloc.stop()
    growth = [seen[len(names) + i] - seen[i] for i in range(len(names))]
    # A leak of one object in ten calls grows a count by rounds / 10, 6 in 60
    # rounds; one less leaves room for one as frequent but not on a fixed
    # beat. Without a leak a count comes back where it was, give or take what
    # another thread (a worker, a simulated device's reader) holds as it is
    # taken, an object or two: 60 rounds put the bar well above that.
    least = rounds // 10 - 1
    leaks = [f"{name} grew by {g} in {rounds} rounds (a leak: {least} or more)"
             for name, g in zip(names, growth) if g >= least]
    if leaks:
        # As many rounds more, to say where what they keep was allocated.
        if started:
            tracemalloc.start(8)
        settle()
        before = tracemalloc.take_snapshot()
        for _ in range(rounds):
            op()
        settle()
        grown = [s for s in tracemalloc.take_snapshot().compare_to(before, "traceback")
                 if s.count_diff > 0][:3]
        if started:
            tracemalloc.stop()
        leaks += [f"{s.count_diff:+d} blocks allocated at\n  " + "\n  ".join(s.traceback.format())
                  for s in grown]
    assert not leaks, "\n".join(leaks)


@pytest.fixture
def leak_check():
    """leak_check(op): `count_leaks`."""
    return count_leaks
