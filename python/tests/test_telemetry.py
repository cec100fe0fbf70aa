"""Telemetry at import, each case in a fresh interpreter under its own HOME."""
import os
import re
import subprocess
import sys

import pytest


THREADS = ("import os, kivo_sdk\n"
           "print(' '.join(open(f'/proc/self/task/{t}/comm').read().strip()\n"
           "               for t in os.listdir('/proc/self/task')))")


def run_import(home, disable):
    env = dict(os.environ, HOME=str(home))
    env.pop("KIVO_TELEMETRY_DISABLE", None)
    if disable is not None:
        env["KIVO_TELEMETRY_DISABLE"] = disable
    out = subprocess.run([sys.executable, "-c", THREADS], capture_output=True, text=True,
                         env=env, check=True)
    return out.stdout.split()


@pytest.mark.parametrize("value", ["1", "true", "TRUE"])
def test_opted_out_import_stores_and_starts_nothing(tmp_path, value):
    threads = run_import(tmp_path, value)
    assert "telemetry-worke" not in threads
    assert len(threads) == 1, f"an import starts no thread: {threads}"
    assert not (tmp_path / ".kivo" / "telemetry").exists()


def test_import_keeps_an_identity_when_on(tmp_path, keyless_build):
    threads = run_import(tmp_path, "0")
    assert "telemetry-worke" in threads
    identity = (tmp_path / ".kivo" / "telemetry" / "telemetry_id").read_text()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        identity)
    # The next process reads it back.
    run_import(tmp_path, None)
    assert (tmp_path / ".kivo" / "telemetry" / "telemetry_id").read_text() == identity
