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
    """runs_beside(func, *args, **kwargs) -> func(*args, **kwargs), failing the
    test unless another Python thread took the interpreter lock while func ran,
    as it can only if func released it. func must be compiled (a bound method
    of ours, not a lambda): Python code inside it could hand the lock over.

    Decided by one run, whatever the load, through CPython's forced switch: a
    thread that releases the lock while another has asked for it waits until
    that other took it. A thread asks once it has waited a switch interval for
    the lock; this one holds the lock in C calls alone (no bytecode, so no
    switch) until the other has spent a millisecond of processor time waiting,
    far more than one ask takes, then calls func from C. The other thread takes
    an item off a queue as it gets the lock, before any bytecode runs, and the
    queue is read, in C, as func returns. No third thread may wait for the lock
    meanwhile.
    """
    import collections
    import functools
    import inspect
    import itertools
    import operator
    import queue
    import sys
    import threading
    import time

    def run(func, *args, **kwargs):
        code = getattr(func, "__func__", func)
        assert not inspect.isfunction(code), "runs_beside needs compiled code, not a lambda"
        gate, started = queue.SimpleQueue(), threading.Lock()
        started.acquire()

        def other():
            started.release()
            gate.get()  # takes the item as it gets the lock
            gate.get()

        t = threading.Thread(target=other, daemon=True)
        t.start()
        started.acquire()  # back with the interpreter lock: the other waits at its gate (or for it)
        clock = time.pthread_getcpuclockid(t.ident)
        # True until the other has spent a millisecond of processor time since.
        short = functools.partial(operator.gt, time.clock_gettime_ns(clock) + 1_000_000)
        cpu = map(time.clock_gettime_ns, itertools.repeat(clock))
        old = sys.getswitchinterval()
        steps = (functools.partial(sys.setswitchinterval, 1e-6), functools.partial(gate.put, None),
                 functools.partial(collections.deque, itertools.takewhile(short, cpu), 0),
                 functools.partial(func, *args, **kwargs), gate.qsize)
        failure = None
        try:
            *_, result, left = list(map(operator.call, steps))
        except Exception as error:
            left = gate.qsize()  # read before a switch: one comes after a call, not before
            failure = error
        finally:
            sys.setswitchinterval(old)
            gate.put(None)
            t.join()
        assert left == 0, f"{func.__qualname__} held the interpreter lock throughout"
        if failure is not None:
            raise failure
        return result

    return run


def count_leaks(op, rounds=5, batches=3, warm_up=2, blocks=True):
    """Runs `op` in batches of `rounds` and counts what each batch leaves
    behind, as pybind11's suite counts live instances and CPython's leak hunt
    counts blocks: the objects of the bindings still alive (pybind11's
    registered instances, counted by the leak probe module built beside
    kivo_sdk), the objects the collector tracks, and the interpreter's
    allocated blocks (pymalloc's, or tracemalloc's where pymalloc is off, as
    in the ASan run). The first `warm_up` batches fill the caches `op` uses;
    after them, a count that grows in every batch, by at least one a round
    for blocks, is a leak: a binding that keeps one reference too many keeps
    an object each round, while a cache grows by fits and stops. `blocks`
    False leaves the blocks out, for an operation whose caches take longer
    to fill than a test can wait (say why at the call). The one leak check of
    the suite (the `leak_check` fixture)."""
    import gc
    import sys
    import tracemalloc
    from array import array
    from pathlib import Path

    import kivo_sdk

    sys.path.insert(0, str(Path(kivo_sdk.__file__).parent / "leak_probe"))
    import kivo_leak_probe

    names = ("binding objects alive", "tracked objects", "interpreter blocks")
    # Counts go into a buffer made beforehand: storing them keeps no object.
    seen = array("q", bytes(8 * len(names) * (batches + 1)))

    def count(batch):
        for _ in range(3):
            gc.collect()
        at = len(names) * batch
        seen[at] = kivo_leak_probe.live_instances()
        seen[at + 1] = len(gc.get_objects())
        # pymalloc's count is 0 where it is off; tracemalloc traces any allocator.
        seen[at + 2] = sys.getallocatedblocks() or len(tracemalloc.take_snapshot().traces)

    traced = sys.getallocatedblocks() == 0
    if traced:
        tracemalloc.start()
    try:
        for _ in range(warm_up * rounds):
            op()
        count(0)
        for batch in range(1, batches + 1):
            for _ in range(rounds):
                op()
            count(batch)
    finally:
        if traced:
            tracemalloc.stop()
    deltas = [[seen[len(names) * b + i] - seen[len(names) * (b - 1) + i]
               for b in range(1, batches + 1)] for i in range(len(names))]
    least = (1, 1, rounds if blocks else None)
    leaks = [f"{name} grew in every batch of {rounds} rounds: {growth}"
             for name, growth, n in zip(names, deltas, least)
             if n is not None and all(d >= n for d in growth)]
    if leaks:
        # One batch more, to say where what it keeps was allocated.
        tracemalloc.start(8)
        before = tracemalloc.take_snapshot()
        for _ in range(rounds):
            op()
        grown = [s for s in tracemalloc.take_snapshot().compare_to(before, "traceback")
                 if s.count_diff > 0][:3]
        tracemalloc.stop()
        leaks += [f"{s.count_diff:+d} blocks allocated at\n  " + "\n  ".join(s.traceback.format())
                  for s in grown]
    assert not leaks, "\n".join(leaks)


@pytest.fixture
def leak_check():
    """leak_check(op, rounds=5): `count_leaks`."""
    return count_leaks
