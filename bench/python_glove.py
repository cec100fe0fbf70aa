#!/usr/bin/env python3
"""The glove from Python: IMU records reaching callbacks, and offline computes.

    PYTHONPATH=build/python bench/python_glove.py [seconds]

IMU: connects the simulated glove (sim/fixtures/glove.json: six IMUs at 100 Hz)
over loopback UDP and counts, over the same window, the records that reach a
no-op callback on each of the six streams and the records a plain polled
subscription of the same six streams takes (the baseline: what the glove
delivers). The ratio shows whether the callback workers keep up; their error
handlers count any lag report.

Offline: times `compute` of an offline tip-pose resource on a new EMF pose
array each call (an IK solve) against the same array repeated (the cached
path), when the module offers the offline pipeline.
"""
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from pybench import quiet_home  # noqa: E402

IMUS = ("palm", "thumb", "index", "middle", "ring", "pinky")


def imu_rates(k, seconds: float) -> dict:
    mgr = k.SdkManager.instance()
    with SimProcess(kind="glove") as sim:
        glove = mgr.connect(address=sim.address, device_name="bench",
                            options=k.ConnectOptions(enable_bridge=False))
        errors = []
        polled = [getattr(glove, f"imu_{n}")().subscribe() for n in IMUS]
        callbacks = [getattr(glove, f"imu_{n}")().subscribe_with_callback(
            lambda _record: None, on_error=errors.append) for n in IMUS]
        try:
            time.sleep(0.5)  # warm-up: every stream running
            for s in polled:
                while s.recv() is not None:
                    pass
            start_cb = sum(c.received_count for c in callbacks)
            taken, start = 0, time.perf_counter()
            while time.perf_counter() - start < seconds:
                for s in polled:
                    while s.recv() is not None:
                        taken += 1
                time.sleep(0.002)
            elapsed = time.perf_counter() - start
            reached = sum(c.received_count for c in callbacks) - start_cb
            return {"callback_per_s": reached / elapsed, "polled_per_s": taken / elapsed,
                    "errors": len(errors) + sum(c.error_count for c in callbacks)}
        finally:
            for c in callbacks:
                c.close()
            mgr.disconnect_all()


def emf_input(k, step: int):
    poses = []
    for finger in range(5):
        pose = k.Pose(position=[0.02 * finger, 0.08 + 0.0001 * step, 0.01],
                      orientation=k.Quaternion(x=0.0, y=0.0, z=0.0, w=1.0))
        poses.append(k.EmfPose(pose=pose, confidence=1.0))
    return k.EmfPoseArray(header=k.FrameHeader(seq=step, timestamp_us=step, frame_id="emf"),
                          poses=poses)


def per_call(call, seconds: float) -> float:
    call()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        call()
        n += 1
    return (time.perf_counter() - start) / n


def offline_costs(k, seconds: float) -> dict | None:
    if not hasattr(k.KivoGlove, "offline_pipeline"):
        return None
    tips = k.KivoGlove.offline_pipeline("BENCH-SN", "right").tip_poses()
    step = [0]

    def new_input():
        step[0] += 1
        tips.compute(emf_input(k, step[0]))

    repeated = emf_input(k, 0)
    return {"new_s": per_call(new_input, seconds),
            "repeated_s": per_call(lambda: tips.compute(repeated), seconds)}


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    with quiet_home():
        import kivo_sdk as k

        r = imu_rates(k, seconds)
        print(f"six 100 Hz IMU streams, {seconds:.0f} s window:")
        print(f"  polled subscriptions (baseline) {r['polled_per_s']:8.1f} records/s")
        print(f"  no-op callbacks                 {r['callback_per_s']:8.1f} records/s"
              f"  ratio {r['callback_per_s'] / max(r['polled_per_s'], 1e-9):.3f}"
              f"  lag/error reports {r['errors']}")
        costs = offline_costs(k, seconds)
        if costs is None:
            print("offline pipeline: not in this build")
        else:
            print("offline tip poses compute:")
            print(f"  repeated input (cached, baseline) {costs['repeated_s'] * 1e6:10.2f} us")
            print(f"  new input (IK solve)              {costs['new_s'] * 1e6:10.2f} us"
                  f"  ratio {costs['new_s'] / costs['repeated_s']:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
