#!/usr/bin/env python3
"""Import time of kivo_sdk (all 173 classes) in fresh interpreters.

    PYTHONPATH=build/python bench/python_import.py [runs]

Prints the median and the best of `runs` imports; the aim is under 0.5 s.
Each run uses a temporary HOME that already holds the privacy flag, so the
notice and its file write are not measured.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

CODE = ("import time; t = time.perf_counter(); import kivo_sdk; "
        "print(time.perf_counter() - t)")


def main() -> int:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with tempfile.TemporaryDirectory() as home:
        storage = os.path.join(home, ".kivo", "sdk")
        os.makedirs(storage)
        with open(os.path.join(storage, "storage.json"), "w") as f:
            json.dump({"privacy_notice_shown": True}, f)
        env = dict(os.environ, HOME=home, KIVO_TELEMETRY_DISABLE="1")
        times = []
        for _ in range(runs):
            out = subprocess.run([sys.executable, "-c", CODE], env=env, check=True,
                                 capture_output=True, text=True)
            times.append(float(out.stdout))
    print(f"import kivo_sdk: median {statistics.median(times) * 1e3:.1f} ms, "
          f"best {min(times) * 1e3:.1f} ms over {runs} runs (aim < 500 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
