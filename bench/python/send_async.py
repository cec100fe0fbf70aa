#!/usr/bin/env python3
"""Round trip of `Publisher.send_async` through the asyncio bridge, in
microseconds, beside the blocking `send`, against the simulated device over
loopback UDP.

    PYTHONPATH=build/python bench/python/send_async.py [sends]

A round trip is the call, the task on the bridge's runtime (state lock,
encoding, the frame handed to the link) and the completion back on the event
loop; the device's answer is never awaited. Prints median, 90th percentile
and best of each.
"""
import asyncio
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "sim"))
sys.path.insert(0, str(ROOT / "bench"))
from pybench import quiet_home  # noqa: E402


def summary(name: str, seconds: list[float]) -> str:
    us = sorted(s * 1e6 for s in seconds)
    p90 = us[int(0.9 * (len(us) - 1))]
    return (f"{name:<22} median {statistics.median(us):8.1f} us   p90 {p90:8.1f} us   "
            f"best {us[0]:8.1f} us   ({len(us)} sends)")


def main() -> int:
    sends = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    with quiet_home():
        import kivo_sdk as k
        from kivo_sim.launcher import SimProcess

        with SimProcess(kind=None, fixture=ROOT / "sim/fixtures/typed.json") as sim:
            mgr = k.SdkManager.instance()
            dev = mgr.connect(address=sim.address, device_name="bench",
                              options=k.ConnectOptions(enable_bridge=False))
            try:
                small = dev.publish("values/u32")
                record = dev.publish("cmd")
                command = k.JointCommand(0.5, -1.25, 2.0)

                async def run_async(p, value) -> list[float]:
                    out = []
                    for _ in range(sends // 10):  # warm-up
                        await p.send_async(value)
                    for _ in range(sends):
                        t = time.perf_counter()
                        await p.send_async(value)
                        out.append(time.perf_counter() - t)
                    return out

                def run_blocking(p, value) -> list[float]:
                    out = []
                    for _ in range(sends):
                        t = time.perf_counter()
                        p.send(value)
                        out.append(time.perf_counter() - t)
                    return out

                print(summary("send_async u32", asyncio.run(run_async(small, 7))))
                print(summary("send_async JointCommand", asyncio.run(run_async(record, command))))
                print(summary("send u32 (blocking)", run_blocking(small, 7)))
            finally:
                mgr.disconnect_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
