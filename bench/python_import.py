#!/usr/bin/env python3
"""Import time of kivo_sdk (all 173 classes) in fresh interpreters.

    PYTHONPATH=build/python bench/python_import.py [runs]

Prints the median and the best of `runs` imports (the aim is under 60 ms),
the threads the import started, and beside it a standard-library extension
module's import in the same run.
Each run uses a temporary HOME that already holds the privacy flag, so the
notice and its file write are not measured.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

CODE = ("import os, time; t = time.perf_counter(); import kivo_sdk; "
        "print(time.perf_counter() - t, len(os.listdir('/proc/self/task')) - 1)")
# The baseline in the same run: an extension module of the standard library
# (no SDK code, no classes to register).
BASELINE = ("import time; t = time.perf_counter(); import _decimal; "
            "print(time.perf_counter() - t, 0)")


def main() -> int:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with tempfile.TemporaryDirectory() as home:
        storage = os.path.join(home, ".kivo", "sdk")
        os.makedirs(storage)
        with open(os.path.join(storage, "storage.json"), "w") as f:
            json.dump({"privacy_notice_shown": True}, f)
        env = dict(os.environ, HOME=home, KIVO_TELEMETRY_DISABLE="1")
        times, base, threads = [], [], 0
        for _ in range(runs):
            out = subprocess.run([sys.executable, "-c", CODE], env=env, check=True,
                                 capture_output=True, text=True)
            t, threads = out.stdout.split()
            times.append(float(t))
            out = subprocess.run([sys.executable, "-c", BASELINE], env=env, check=True,
                                 capture_output=True, text=True)
            base.append(float(out.stdout.split()[0]))
    median, base_median = statistics.median(times), statistics.median(base)
    print(f"import kivo_sdk: median {median * 1e3:.1f} ms, "
          f"best {min(times) * 1e3:.1f} ms over {runs} runs (aim < 60 ms), "
          f"{threads} threads started")
    print(f"baseline import _decimal: median {base_median * 1e3:.1f} ms "
          f"(ratio {base_median / median:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
