#!/usr/bin/env python3
"""`RetargetSession.step` from Python beside the retargeting library's own
step, so that the binding's share shows: first frames (after `reset`) and
warm (tracking) frames of both hands, in milliseconds, and the NumPy
conversions of one call measured alone.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_retarget.py [BUILD_DIR] [frames]

The library's figures come from BUILD_DIR/bench/retargeting/bench_retargeting
(default build), run just before on the very frames Python then sends (as the
32-bit values the binding hands on), so the difference is the binding's share:
argument conversion, the lock handling and the result array.
"""
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from pybench import quiet_home

ROOT = Path(__file__).resolve().parents[1]


def hand_frame(wobble):
    """21 MediaPipe landmarks of a right hand, fingers curled a little."""
    points = [(0.0, 0.0, 0.0)]
    bases = [(-0.03, 0.03), (-0.02, 0.09), (0.0, 0.095), (0.02, 0.09), (0.035, 0.08)]
    for f, (bx, by) in enumerate(bases):
        x, y, z = bx, by, 0.0
        points.append((x, y, z))
        angle = 0.0
        for seg in (0.035, 0.03, 0.025):
            angle += 0.3 + 0.05 * math.sin(wobble + f)
            y += seg * math.cos(angle)
            z -= seg * math.sin(angle)
            points.append((x, y, z))
    return points


def library_ms(build, frames):
    """Step times of the C++ bench on `frames`: {(model, "first"|"warm"): ms}."""
    exe = build / "bench" / "retargeting" / "bench_retargeting"
    if not exe.exists():
        return {}
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        for frame in frames:
            f.write(" ".join(repr(float(v)) for v in frame.reshape(63)) + "\n")
        f.flush()
        out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_min_time=0.3",
                              "--benchmark_filter=BM_File"],
                             env=dict(os.environ, KIVO_RETARGET_FRAMES=f.name),
                             capture_output=True, text=True, check=True).stdout
    got = {}
    for b in json.loads(out)["benchmarks"]:
        name, _, model = b["name"].partition("/")
        kind = {"BM_FileFirstFrame": "first", "BM_FileTrackingFrame": "warm"}.get(name)
        if kind and b.get("run_type", "iteration") == "iteration":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[b["time_unit"]]
            got[(int(model.split("/")[0]), kind)] = b["real_time"] * scale
    return got


def mean_ms(fn, n):
    """Mean wall time of `n` calls, as the C++ bench reports it."""
    fn()
    t = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t) * 1e3 / n


def main() -> int:
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    import numpy as np

    # As the binding sends them: 32-bit values.
    inputs = [np.array(hand_frame(0.2 * i), dtype=np.float32).astype(np.float64)
              for i in range(16)]
    lib = library_ms(build, inputs)
    with quiet_home():
        import kivo_sdk as k

        print(f"{'':26}{'python':>10}{'library':>10}{'binding':>10}{'ratio':>8}")
        for model in (k.HandModel.KivoHand, k.HandModel.KivoHand2):
            s = k.RetargetSession.for_hand(model, k.Handedness.Right)

            def first():
                s.reset()
                s.step(inputs[0])

            i = [0]

            def warm():
                i[0] += 1
                s.step(inputs[i[0] % len(inputs)])

            s.reset()
            s.step(inputs[0])

            for kind, fn, n in (("first", first, max(frames // 10, 20)), ("warm", warm, frames)):
                py = mean_ms(fn, n)
                base = lib.get((int(model), kind))
                label = f"{model} {kind} frame"
                if base is None:
                    print(f"{label:<26}{py:10.3f}{'-':>10}")
                else:
                    print(f"{label:<26}{py:10.3f}{base:10.3f}{py - base:10.3f}{py / base:8.2f}")

        # The conversions of one call, with nothing solved.
        angles = [0.1] * 20

        def conversions():
            flat = np.asarray(inputs[0]).reshape((63,)).tolist()
            [float(v) for v in flat]
            np.asarray(angles).astype("float32")

        conv = mean_ms(conversions, frames)
        noop = mean_ms(lambda: None, frames)
        print(f"{'numpy conversions alone':<26}{conv:10.4f}{noop:10.4f}{conv - noop:10.4f}"
              f"{'':>8}  (baseline: an empty call)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
