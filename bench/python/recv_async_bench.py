#!/usr/bin/env python3
"""Round trip of Subscription.recv_async through the asyncio bridge, in microseconds.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/recv_async_bench.py [items] [rounds]

Against the simulated device on loopback: `items` values (at most 1000, the
subscription holds 1024) are queued first, then awaited one by one, so each
await measures the bridge alone: future and task creation, the task on the
bridge runtime taking the state and the item, and the completion through the
event loop. recv() on the same queue is printed beside it as the floor.
Runs with a temporary HOME and telemetry off.
"""
import asyncio
import json
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "sim"))
sys.path.insert(0, str(ROOT / "bench"))
from kivo_sim.wire import varint  # noqa: E402
from pybench import quiet_home  # noqa: E402

FIXTURE = {
    "device": {"kind": "example", "serial": "BENCH-SIM-0001", "firmware": [0, 1, 0]},
    "node_types": [{"type_id": 1, "resources": [
        {"resource_id": 1, "path": "count", "access": "get,sub", "schema_id": 3, "value": 0},
    ]}],
    "nodes": [{"node_id": 1, "type_id": 1, "path": ""}],
}


def fill(sim, sub, probe, n):
    """Queues n values on `sub`; `probe` (same topic) tells when they are there."""
    for start in range(0, n, 100):
        chunk = range(start, min(n, start + 100))
        for v in chunk:
            sim.cmd(cmd="push", path="count", hex=varint(v).hex())
        got = 0
        deadline = time.monotonic() + 10
        while got < len(chunk):
            if probe.recv() is None:
                if time.monotonic() > deadline:
                    raise RuntimeError("values did not arrive")
                time.sleep(0.0005)
            else:
                got += 1


async def awaits(sub, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        await sub.recv_async()
        times.append(time.perf_counter() - t)
    return times


def recvs(sub, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        sub.recv()
        times.append(time.perf_counter() - t)
    return times


def summary(name, times):
    us = sorted(t * 1e6 for t in times)
    p99 = us[min(len(us) - 1, int(len(us) * 0.99))]
    print(f"{name:<12} median {statistics.median(us):7.1f} us   mean {statistics.mean(us):7.1f} us"
          f"   p99 {p99:7.1f} us   ({len(us)} calls)")


def main() -> int:
    items = min(int(sys.argv[1]) if len(sys.argv) > 1 else 1000, 1000)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with quiet_home() as home:
        import kivo_sdk as k
        from kivo_sim.launcher import SimProcess

        fixture = Path(home, "device.json")
        fixture.write_text(json.dumps(FIXTURE))
        with SimProcess(kind=None, fixture=fixture) as sim:
            mgr = k.SdkManager.instance()
            dev = mgr.connect(address=sim.address, device_name="bench",
                              options=k.ConnectOptions(enable_bridge=False))
            sub = dev.subscribe("count")
            probe = dev.subscribe("count")
            bridged, direct = [], []
            for _ in range(rounds):
                fill(sim, sub, probe, items)
                bridged += asyncio.run(awaits(sub, items))
                fill(sim, sub, probe, items)
                direct += recvs(sub, items)
            mgr.disconnect_all()
    print(f"Subscription receive of a queued u32, {rounds} rounds of {items}:")
    summary("recv_async", bridged)
    summary("recv", direct)
    return 0


if __name__ == "__main__":
    sys.exit(main())
