#!/usr/bin/env python3
"""Values of the simulated glove inside the process, seen from Python.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_data_path.py [seconds] [callbacks|latency|record|fast]

Each section connects the simulated glove (sim/fixtures/glove.json: six IMUs
at 100 Hz, `emf_raw_data` at 50 Hz) over loopback UDP and prints figures
beside a baseline measured in the same run:

- callbacks: `emf_poses`, `hand_joint_angles`, `hand_skeleton` and
  `imu_raw/palm` by `subscribe_with_callback` (no-op callbacks): the process's
  CPU per EMF frame, beside `imu_raw/palm` alone and beside the same C++ chain
  on the hub (`bench_glove_pipeline`, run as a child in the same sitting when
  built): Python's own share is the difference. Also the Python thread states
  the callback threads made per second (a `threading.local` that a callback
  finds empty is a new thread state).
- latency: the device's stamp (`header.timestamp_us`, the simulated device's
  wall clock) to a no-op callback, p50, p99 and max, and the process's CPU
  (all threads) while only that callback runs: `hand_skeleton` (EMF solve,
  IK, skeleton) beside `imu_raw/palm` (nothing computed).
- record: the process's CPU while a `TopicRecorder` records `emf_poses`,
  `imu_raw/palm`, `imu_raw/thumb` and `tactile` of the simulated glove (about
  300 values/s) to MCAP with lz4, beside the same four subscriptions drained
  by a Python loop (poll every 2 ms), and the thread wake-ups per second of
  each (every thread of the process but the main one).
- fast: the same two with four raw IMU streams asked for 1 ms (about 2.3 k
  values/s where the simulated device keeps up; what it delivered is printed).
  Both record sections also print the process's CPU per value.

The simulated device runs in a process of its own; its CPU is not counted.
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from pybench import quiet_home, thread_switches  # noqa: E402

FOUR = ["imu_raw/palm", "imu_raw/thumb", "imu_raw/index", "imu_raw/middle"]


def fixture(folder: Path, imu_period_ms: float) -> Path:
    doc = json.loads((ROOT / "sim" / "fixtures" / "glove.json").read_text())
    for node_type in doc["node_types"]:
        for res in node_type["resources"]:
            stream = res.get("stream")
            if stream and stream.get("gen") == "imu":
                stream["period_ms"] = imu_period_ms
    path = folder / "glove.json"
    path.write_text(json.dumps(doc))
    return path


def cpu_during(seconds: float) -> float:
    """Process CPU (all threads) over `seconds` of wall time, as a share of one core."""
    c0, t0 = time.process_time(), time.perf_counter()
    time.sleep(seconds)
    return (time.process_time() - c0) / (time.perf_counter() - t0)


def percentiles(values: list) -> tuple:
    v = sorted(values)
    if not v:
        return (0.0, 0.0, 0.0)
    return (v[len(v) // 2], v[min(len(v) - 1, len(v) * 99 // 100)], v[-1])


def pipeline_cpu_per_frame() -> float | None:
    """`bench_glove_pipeline`'s CPU per frame of its full chain (ms), or None when not built."""
    exe = ROOT / "build" / "bench" / "glove_pipeline" / "bench_glove_pipeline"
    exe = Path(os.environ.get("KIVO_GLOVE_PIPELINE_BENCH", exe))
    if not exe.exists():
        return None
    out = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("emf -> angles"):
            # columns: p50, p99, max, cpu us per frame, frames
            return float(line.split("|")[0].split()[-2]) / 1000.0
    return None


def thread_cpu() -> dict:
    """CPU seconds so far of each thread but this one, by (id, name)."""
    me = threading.get_native_id()
    out = {}
    for t in os.listdir("/proc/self/task"):
        if int(t) == me:
            continue
        try:
            name = open(f"/proc/self/task/{t}/comm").read().strip()
            ran_ns = int(open(f"/proc/self/task/{t}/schedstat").read().split()[0])
        except OSError:
            continue
        out[(t, name)] = ran_ns / 1e9
    return out


def callbacks_cpu(glove, paths: list, seconds: float) -> dict:
    """Process CPU per EMF frame (or per value with no EMF stream) while no-op
    callbacks take `paths`, and the thread states the callbacks found new."""
    counts = {p: 0 for p in paths}
    fresh = [0]
    local = threading.local()

    def counter(path):
        def on_value(_record):
            counts[path] += 1
            if not getattr(local, "seen", False):
                local.seen = True
                fresh[0] += 1
        return on_value

    resources = {"emf_poses": glove.emf_poses, "hand_joint_angles": glove.hand_joint_angles,
                 "hand_skeleton": glove.hand_skeleton, "imu_raw/palm": glove.imu_palm}
    subs = [resources[p]().subscribe_with_callback(counter(p)) for p in paths]
    try:
        time.sleep(1.5)  # warm-up: the pipeline built, every thread seen once
        c0, t0, n0, f0 = time.process_time(), time.perf_counter(), dict(counts), fresh[0]
        th0 = thread_cpu()
        time.sleep(seconds)
        cpu, wall = time.process_time() - c0, time.perf_counter() - t0
        th1 = thread_cpu()
        got = {p: counts[p] - n0[p] for p in paths}
        made = fresh[0] - f0
    finally:
        for s in subs:
            s.close()
    frames = got.get("emf_poses") or max(got.values()) or 1
    # The callback threads: those that carry the interpreter's name, this one aside.
    own_name = open("/proc/self/comm").read().strip()
    callback_cpu = sum(c - th0.get(k, 0.0) for k, c in th1.items() if k[1] == own_name)
    return {"cpu": cpu / wall, "per_frame_ms": cpu * 1000.0 / frames, "frames_per_s": frames / wall,
            "values_per_s": sum(got.values()) / wall, "states_per_s": made / wall,
            "callback_threads_ms": callback_cpu * 1000.0 / frames}


def callbacks(k, seconds: float) -> None:
    mgr = k.SdkManager.instance()
    four = ["emf_poses", "hand_joint_angles", "hand_skeleton", "imu_raw/palm"]
    with SimProcess(kind="glove") as sim:
        glove = mgr.connect(address=sim.address, device_name="bench",
                            options=k.ConnectOptions(enable_bridge=False))
        try:
            base = callbacks_cpu(glove, ["imu_raw/palm"], seconds)
            full = callbacks_cpu(glove, four, seconds)
        finally:
            mgr.disconnect_all()
    chain = pipeline_cpu_per_frame()
    print(f"{'callbacks, no-op':40} {'cpu %':>7} {'ms/frame':>9} {'frames/s':>9} {'values/s':>9} "
          f"{'states/s':>9}")
    for name, f in (("imu_raw/palm alone (baseline)", base), ("the three computed + imu_raw/palm", full)):
        print(f"{name:40} {f['cpu'] * 100:7.1f} {f['per_frame_ms']:9.3f} {f['frames_per_s']:9.1f} "
              f"{f['values_per_s']:9.1f} {f['states_per_s']:9.2f}")
    print(f"{'four callbacks / imu_raw/palm alone':40} {full['cpu'] / base['cpu']:7.2f}  (CPU ratio)")
    if chain is not None:
        own = full["per_frame_ms"] - chain
        print(f"{'bench_glove_pipeline chain (baseline)':40} {'':7} {chain:9.3f}")
        print(f"{'Python own share per EMF frame':40} {'':7} {own:9.3f}  ratio to the chain "
              f"{full['per_frame_ms'] / chain:.2f} (goal: total 0.7 ms, own share 0.3 ms)")
    print(f"{'the callback threads alone per EMF frame':40} {'':7} "
          f"{full['callback_threads_ms']:9.3f}  (imu_raw/palm alone: "
          f"{base['callback_threads_ms']:.3f} per value)")
    print(f"thread states made per second while the callbacks stream: {full['states_per_s']:.2f} "
          f"(goal: at most 1)")


def callback_latency(k, glove, path: str, seconds: float) -> dict:
    lat = []
    lock = threading.Lock()

    def on_value(record):
        now_us = time.time() * 1e6
        with lock:
            lat.append((now_us - record.header.timestamp_us) / 1000.0)

    res = {"imu_raw/palm": glove.imu_palm, "hand_skeleton": glove.hand_skeleton}[path]()
    cb = res.subscribe_with_callback(on_value)
    try:
        time.sleep(1.0)  # warm-up: the pipeline built, the first values through
        with lock:
            lat.clear()
        cpu = cpu_during(seconds)
        with lock:
            got = list(lat)
    finally:
        cb.close()
    p50, p99, worst = percentiles(got)
    return {"p50": p50, "p99": p99, "max": worst, "cpu": cpu, "n": len(got)}


def latency(k, seconds: float) -> None:
    mgr = k.SdkManager.instance()
    with SimProcess(kind="glove") as sim:
        glove = mgr.connect(address=sim.address, device_name="bench",
                            options=k.ConnectOptions(enable_bridge=False))
        try:
            base = callback_latency(k, glove, "imu_raw/palm", seconds)
            full = callback_latency(k, glove, "hand_skeleton", seconds)
        finally:
            mgr.disconnect_all()
    print(f"{'device stamp to callback (ms)':30} {'p50':>7} {'p99':>7} {'max':>7} {'cpu %':>7} "
          f"{'values':>7}")
    for name, f in (("imu_raw/palm (baseline)", base), ("hand_skeleton", full)):
        print(f"{name:30} {f['p50']:7.2f} {f['p99']:7.2f} {f['max']:7.2f} {f['cpu'] * 100:7.1f} "
              f"{f['n']:7}")
    print(f"{'hand_skeleton p99 - baseline p99':30} {full['p99'] - base['p99']:7.2f} ms "
          f"(goal: within 1 ms)")


def wakeups() -> dict:
    """Voluntary context switches so far, by thread (the main one left out)."""
    return {t: n for t, (_, n) in thread_switches().items()}


def woken(before: dict, after: dict) -> int:
    return sum(n - before.get(t, 0) for t, n in after.items())


async def record_cpu(k, dev, paths: list, seconds: float, folder: Path) -> tuple:
    rec = k.TopicRecorder()
    for path in paths:
        rec.record(dev.subscribe(path))
    handle = await rec.start(str(folder / "bench.mcap"))
    await asyncio.sleep(1.0)
    w0, c0, t0 = wakeups(), time.process_time(), time.perf_counter()
    await asyncio.sleep(seconds)
    elapsed = time.perf_counter() - t0
    cpu, woke = (time.process_time() - c0) / elapsed, woken(w0, wakeups()) / elapsed
    summary = await handle.stop()
    return cpu, woke, summary.total_frames


def drain_cpu(dev, paths: list, seconds: float) -> tuple:
    subs = [dev.subscribe(p) for p in paths]
    time.sleep(1.0)
    for s in subs:
        while s.recv() is not None:
            pass
    taken = 0
    w0, c0, t0 = wakeups(), time.process_time(), time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        for s in subs:
            while s.recv() is not None:
                taken += 1
        time.sleep(0.002)
    elapsed = time.perf_counter() - t0
    cpu, woke = (time.process_time() - c0) / elapsed, woken(w0, wakeups()) / elapsed
    for s in subs:
        s.close()
    return cpu, woke, taken / elapsed


def record(k, seconds: float, paths: list, period_ms: float | None, label: str) -> None:
    mgr = k.SdkManager.instance()
    with tempfile.TemporaryDirectory(prefix="kivo_bench_path_") as tmp:
        folder = Path(tmp)
        sim_args = {"kind": "glove"} if period_ms is None else {
            "kind": None, "fixture": fixture(folder, period_ms)}
        with SimProcess(**sim_args) as sim:
            dev = mgr.connect(address=sim.address, device_name="bench",
                              options=k.ConnectOptions(enable_bridge=False))
            try:
                drain, drain_woke, rate = drain_cpu(dev, paths, seconds)
                rec, rec_woke, frames = asyncio.run(record_cpu(k, dev, paths, seconds, folder))
            finally:
                mgr.disconnect_all()
    print(f"{label}: {', '.join(paths)}: {rate:.0f} values/s")
    print(f"{'':30} {'cpu %':>7} {'ratio':>7} {'wake-ups/s':>11}")
    print(f"{'drained by a Python loop':30} {drain * 100:7.1f} {1.0:7.2f} {drain_woke:11.0f}")
    print(f"{'recorded to MCAP':30} {rec * 100:7.1f} {rec / drain:7.2f} {rec_woke:11.0f}"
          f"  ({frames} frames; goal: ratio 0.5)")
    print(f"{'CPU per recorded value':30} {rec / max(rate, 1e-9) * 1e6:7.1f} us (the Python drain: "
          f"{drain / max(rate, 1e-9) * 1e6:.1f} us; goal: at most 20 us)")


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    wanted = sys.argv[2:] or ["callbacks", "latency", "record", "fast"]
    with quiet_home("error"):
        import kivo_sdk as k
        if "callbacks" in wanted:
            callbacks(k, seconds)
        if "latency" in wanted:
            latency(k, seconds)
        if "record" in wanted:
            record(k, seconds, ["emf_poses", "imu_raw/palm", "imu_raw/thumb", "tactile"], None,
                   "record")
        if "fast" in wanted:
            record(k, seconds, FOUR, 1.0, "fast")
    return 0


if __name__ == "__main__":
    sys.exit(main())
