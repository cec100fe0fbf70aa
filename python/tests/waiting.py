"""Waiting in tests: a probe polled until it holds, bounded so that a lost event
fails the test instead of hanging it."""

import os
import time

HANG_GUARD_S = 20.0  # only ends a test that would otherwise hang
# Under a sanitizer's runtime (the ASan run) each interpreter is several times slower
# and larger.
SANITIZED = "libclang_rt." in os.environ.get("LD_PRELOAD", "")


def eventually(probe, what, timeout=HANG_GUARD_S):
    """Calls `probe` until it returns something true and returns that.
    `what` names the awaited event in the failure, or is called for the text."""
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(0.001)
