#!/usr/bin/env python3
"""CPU used by one connected, idle device (the simulated glove) in this process.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_idle.py [seconds]

Connects the simulated glove, lets it settle, then measures this process's
CPU time and thread wake-ups (voluntary context switches, every thread but
the main one, which only sleeps) over `seconds` (default 60); the aim is
under 0.05 % of a core and at most 2 wake-ups per heartbeat. Twice: the glove
as simulated, whose firmware log streams a frame every 500 ms (traffic the
SDK must take: a wake-up each), and the same glove with a silent log, which
sends nothing but its heartbeat replies. Beside them, in the same run: a
thread that wakes once per heartbeat period and does nothing else (the least
an idle link can cost). The difference between the two gloves, over the log
frames the simulated one sends, is the CPU one log frame costs (goal: at most
50 us).
"""
import json
import pathlib
import resource
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "sim"))
sys.path.insert(0, str(ROOT / "bench"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from pybench import quiet_home, thread_switches  # noqa: E402

HEARTBEAT = 1.0  # the default period, seconds


def measure(span: float) -> tuple:
    """% of a core, wake-ups per second, and wake-ups per second by thread name."""
    r0, w0, t0 = resource.getrusage(resource.RUSAGE_SELF), thread_switches(), time.monotonic()
    time.sleep(span)
    r1, w1, t1 = resource.getrusage(resource.RUSAGE_SELF), thread_switches(), time.monotonic()
    wall = t1 - t0
    cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
    by_name: dict = {}
    for t, (name, n) in w1.items():
        by_name[name] = by_name.get(name, 0) + n - w0.get(t, (name, 0))[1]
    return 100 * cpu / wall, sum(by_name.values()) / wall, {
        k: v / wall for k, v in by_name.items() if v}


def log_frames_per_second() -> float:
    """The rate at which the simulated glove's firmware log sends frames."""
    doc = json.loads((ROOT / "sim" / "fixtures" / "glove.json").read_text())
    for node_type in doc["node_types"]:
        for res in node_type["resources"]:
            if res.get("path") == "log":
                return 1000.0 / res["stream"]["period_ms"]
    return 0.0


def silent_log_fixture(folder: pathlib.Path) -> pathlib.Path:
    doc = json.loads((ROOT / "sim" / "fixtures" / "glove.json").read_text())
    for node_type in doc["node_types"]:
        for res in node_type["resources"]:
            if res.get("path") == "log":
                res["stream"]["period_ms"] = 0  # subscribable, never sends
    path = folder / "glove_silent_log.json"
    path.write_text(json.dumps(doc))
    return path


def idle_device(k, span: float, **sim_args) -> tuple:
    manager = k.SdkManager.instance()
    with SimProcess(**sim_args) as sim:
        manager.connect(address=sim.address, device_name="glove",
                        options=k.ConnectOptions(enable_bridge=False))
        time.sleep(2)  # settle: the connect's own work done
        figures = measure(span)
        manager.disconnect("glove")
    return figures


def main() -> int:
    span = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    with quiet_home(), tempfile.TemporaryDirectory() as tmp:
        import kivo_sdk as k
        rows = [("glove as simulated (log every 500 ms)", idle_device(k, span, kind="glove")),
                ("glove with a silent log", idle_device(
                    k, span, kind=None, fixture=silent_log_fixture(pathlib.Path(tmp))))]
    stop = threading.Event()
    ticker = threading.Thread(target=lambda: [None for _ in iter(lambda: stop.wait(HEARTBEAT), True)])
    ticker.start()
    base = measure(min(span, 10))
    stop.set()
    ticker.join()
    print(f"idle connected device over {span:.0f} s   % of a core   wake-ups/heartbeat   by thread")
    for name, (cpu, wakes, by) in rows + [("baseline: one thread per heartbeat", base)]:
        threads_text = ", ".join(f"{n} {v * HEARTBEAT:.1f}" for n, v in sorted(by.items()))
        print(f"{name:38} {cpu:11.3f} {wakes * HEARTBEAT:20.1f}   {threads_text}")
    cpu, wakes, _ = rows[1][1]
    print(f"silent log against the baseline: CPU ratio {cpu / max(base[0], 1e-9):.1f}, "
          f"wake-ups ratio {wakes / max(base[1], 1e-9):.1f} (goal: under 0.05 % and at most 2)")
    per_frame_us = (rows[0][1][0] - cpu) / 100 / log_frames_per_second() * 1e6
    print(f"one log frame: {per_frame_us:.0f} us of CPU (the two gloves' difference over "
          f"{log_frames_per_second():.0f} frames/s; goal: at most 50 us)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
