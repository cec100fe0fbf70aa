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
def keyless_build():
    """For a test that turns telemetry on: skips it unless this module was built
    without an analytics key, where telemetry sends nothing."""
    import pathlib

    import kivo_sdk

    key = None
    cache = pathlib.Path(kivo_sdk.__file__).resolve().parent.parent / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("KIVO_ANALYTICS_KEY:"):
                key = line.split("=", 1)[1]
    if key != "":
        pytest.skip("only a build without an analytics key may run telemetry in a test")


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


def count_leaks(op, rounds=60, warm_up=20, repeats=3):
    """Runs `op` `warm_up` times, then `repeats` times `rounds` times more,
    and counts what each of those runs of rounds left behind, as pybind11's
    suite counts live instances and CPython's leak hunt counts blocks: the
    objects of the bindings still alive (pybind11's registered instances,
    counted by the leak probe module built beside kivo_sdk), the objects the
    collector tracks, and the blocks the interpreter's allocators hold
    (traced by tracemalloc: pymalloc's own count leaves out the blocks over
    512 bytes it hands to malloc, and is 0 where pymalloc is off, as in the
    ASan run). A count is a leak when it grew in every run of rounds by as
    much as a leak of one object in ten calls grows it, of any kind (see
    `least` below): a leak grows it in each, while what other threads hold or
    add now and then does not. The one leak check of the suite (the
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
    # Counts and verdicts go into buffers made beforehand: storing them keeps
    # no object.
    seen = array("q", bytes(8 * len(names) * (repeats + 1)))
    growing = array("b", [1] * len(names))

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

    def growth(i, run):
        return seen[run * len(names) + i] - seen[(run - 1) * len(names) + i]

    # A leak of one object in ten calls grows a count by rounds / 10, 6 in 60
    # rounds; one less leaves room for one as frequent but not on a fixed
    # beat. Without a leak a count comes back where it was, give or take what
    # another thread (a worker, a simulated device's reader, an event loop's
    # last callbacks, a message for the test runner) holds as it is taken or
    # has added since: a few objects and blocks, which show in one run of
    # rounds and are given back, or stay put, in the next.
    least = rounds // 10 - 1
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        # Counted from after the first calls, which fill what then stays
        # filled (imports, caches of first use, free lists); one loop, so
        # that its iterator is there at every count.
        for run in range(repeats + 1):
            for _ in range(rounds if run else warm_up):
                op()
            count(run * len(names))
            if run:
                for i in range(len(names)):
                    growing[i] = growing[i] and growth(i, run) >= least
                if not any(growing):
                    break
    finally:
        if started:
            tracemalloc.stop()
    leaks = [f"{name} grew by {', '.join(str(growth(i, run)) for run in range(1, repeats + 1))}"
             f" in {repeats} runs of {rounds} rounds (a leak: {least} or more in each)"
             for i, name in enumerate(names) if growing[i]]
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
