"""The suite's leak checks report the leaks they exist for: `count_leaks` (the
`leak_check` fixture) a leak of one object in ten calls, of any kind, and not
what stays from one moment; and, under AddressSanitizer, a block that a binding
made from Python code loses, at the interpreter's exit, while what the
interpreter keeps for itself is not."""

import itertools
import os
import pathlib
import re
import subprocess
import sys

import pytest

import kivo_sdk

PROBE_DIR = pathlib.Path(kivo_sdk.__file__).parent / "leak_probe"

# What a planted leak keeps, and the count that must show it: an object the
# collector tracks, small ones it does not (pymalloc's blocks), one larger than
# pymalloc serves (malloc's), and an object of the bindings.
_made = itertools.count(1000)
KINDS = [
    ("list", lambda: [], "tracked objects"),
    ("float", lambda: next(_made) / 3, "allocated blocks"),
    ("str", lambda: f"kept {next(_made)}", "allocated blocks"),
    ("small bytes", lambda: bytes(16), "allocated blocks"),
    ("4 KiB bytes", lambda: bytes(4096), "allocated blocks"),
    ("binding object", lambda: kivo_sdk.JointCommand(0.0, 0.0, 0.0), "binding objects alive"),
]


@pytest.mark.parametrize("every", [2, 3, 10, None],
                         ids=lambda n: f"one in {n} calls kept" if n else "none kept")
@pytest.mark.parametrize("make, counted", [row[1:] for row in KINDS], ids=[row[0] for row in KINDS])
def test_objects_kept_one_call_in_n_are_reported(make, counted, every, leak_check):
    kept = []
    calls = itertools.count(1)

    def op():
        made = make()
        if every and next(calls) % every == 0:
            kept.append(made)

    if every is None:
        leak_check(op)
    else:
        with pytest.raises(AssertionError, match=f"{counted} grew by"):
            leak_check(op)


@pytest.mark.parametrize("make", [row[1] for row in KINDS], ids=[row[0] for row in KINDS])
def test_a_dozen_kept_once_is_no_leak(make, leak_check):
    # What stays from one moment (a cache filled late, a thread's first call into
    # Python, a message for the test runner): more than a leak adds in a run of
    # rounds, but in one run alone.
    kept = []
    calls = itertools.count(1)

    def op():
        make()
        if next(calls) == 50:  # in the first run of rounds, after the warm-up
            kept.extend(make() for _ in range(12))

    leak_check(op)


def run(code):
    path = os.pathsep.join(filter(None, [str(PROBE_DIR), os.environ.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", code],
        env=dict(os.environ, PYTHONPATH=path),
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.skipif(
    not PROBE_DIR.is_dir() or "detect_leaks=1" not in os.environ.get("ASAN_OPTIONS", ""),
    reason="leaks are counted in the AddressSanitizer run alone",
)
def test_a_leak_of_a_binding_made_from_python_is_reported():
    quiet = run("import kivo_sdk, kivo_leak_probe")
    assert quiet.returncode == 0, quiet.stderr
    leaky = run("import kivo_sdk, kivo_leak_probe\nkivo_leak_probe.Leaky()")
    assert leaky.returncode != 0
    assert re.search(r"LeakSanitizer.*leak of 4243 byte", leaky.stderr, re.S), leaky.stderr
