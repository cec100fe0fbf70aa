"""Under AddressSanitizer the suite counts leaks: a block that a binding made from
Python code loses is reported at the interpreter's exit, while what the
interpreter keeps for itself is not."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import kivo_sdk

PROBE_DIR = pathlib.Path(kivo_sdk.__file__).parent / "leak_probe"

pytestmark = pytest.mark.skipif(
    not PROBE_DIR.is_dir() or "detect_leaks=1" not in os.environ.get("ASAN_OPTIONS", ""),
    reason="leaks are counted in the AddressSanitizer run alone",
)


def run(code):
    path = os.pathsep.join(filter(None, [str(PROBE_DIR), os.environ.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", code],
        env=dict(os.environ, PYTHONPATH=path),
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_a_leak_of_a_binding_made_from_python_is_reported():
    quiet = run("import kivo_sdk, kivo_leak_probe")
    assert quiet.returncode == 0, quiet.stderr
    leaky = run("import kivo_sdk, kivo_leak_probe\nkivo_leak_probe.Leaky()")
    assert leaky.returncode != 0
    assert re.search(r"LeakSanitizer.*leak of 4243 byte", leaky.stderr, re.S), leaky.stderr
