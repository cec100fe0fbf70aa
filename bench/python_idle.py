#!/usr/bin/env python3
"""CPU used by one connected, idle device (the simulated glove) in this process.

    PYTHONPATH=build/python bench/python_idle.py [seconds]

Connects the simulated glove, lets it settle, then measures this process's
CPU time and thread wake-ups over `seconds` (default 60); the aim is under
0.1 % of a core. Beside it, in the same run: a thread that wakes once per
heartbeat period and does nothing else (the least an idle link can cost).
"""
import os
import pathlib
import resource
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402

import kivo_sdk  # noqa: E402


def wakeups():
    """Voluntary context switches so far, by thread."""
    out = {}
    for t in os.listdir("/proc/self/task"):
        try:
            status = open(f"/proc/self/task/{t}/status").read()
        except OSError:
            continue
        out[t] = int(status.split("voluntary_ctxt_switches:")[1].split()[0])
    return out


def measure(span):
    r0, w0, t0 = resource.getrusage(resource.RUSAGE_SELF), wakeups(), time.monotonic()
    time.sleep(span)
    r1, w1, t1 = resource.getrusage(resource.RUSAGE_SELF), wakeups(), time.monotonic()
    cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
    woke = sum(n - w0.get(t, 0) for t, n in w1.items())
    return 100 * cpu / (t1 - t0), woke / (t1 - t0)


def main() -> int:
    span = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    heartbeat = 1.0
    stop = threading.Event()
    ticker = threading.Thread(target=lambda: [None for _ in iter(lambda: stop.wait(heartbeat), True)])
    base_cpu, base_wakes = 0.0, 0.0
    with SimProcess(kind="glove") as sim:
        manager = kivo_sdk.SdkManager.instance()
        manager.connect(address=sim.address, device_name="glove",
                        options=kivo_sdk.ConnectOptions(enable_bridge=False))
        time.sleep(2)
        cpu, wakes = measure(span)
        manager.disconnect("glove")
    ticker.start()
    base_cpu, base_wakes = measure(min(span, 10))
    stop.set()
    ticker.join()
    print(f"idle connected device: {cpu:.3f} % of a core, {wakes:.1f} thread wake-ups/s "
          f"over {span:.0f} s (aim < 0.1 %)")
    print(f"baseline, one timer per heartbeat: {base_cpu:.3f} % of a core, "
          f"{base_wakes:.1f} wake-ups/s; wake-ups per heartbeat: {wakes * heartbeat:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
