#!/usr/bin/env python3
"""The hand classes' hot loops from Python.

    PYTHONPATH=build/python bench/python_hands.py [seconds]

1. KivoHand2 joint command publisher against the simulated second hand over
   loopback UDP: sends per second flat out, and a paced 1 kHz run whose frames
   are counted on the device (lost = sent - received). Baseline: building the
   same 20 JointCommand list per call without sending it.
2. KivoHand realtime controller on the device library's stand-in (a bus file
   with one hand, read by this process at first use): set_target_position +
   get_actual_position pairs per second, beside the 1000 pairs a 1 kHz
   control loop needs. Baseline: a call into the module that touches no
   device (LowPass construction).
"""
import json
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from pybench import quiet_home, rate  # noqa: E402

BUS = {"hands": [{"serial": "KH-BENCH", "bus": 1, "address": 3, "handedness": 0}]}


def row(name: str, value: float, baseline: float, unit: str = "/s") -> None:
    print(f"{name:<44} {value:>12.0f}{unit}  baseline {baseline:>12.0f}{unit}  "
          f"ratio {value / baseline:6.3f}")


def published(log: Path) -> int:
    if not log.exists():
        return 0
    return sum(1 for line in log.read_text().splitlines() if '"event": "published"' in line)


def hand2(k, mgr, seconds: float, tmp: Path) -> None:
    log = tmp / "hand2.jsonl"
    with SimProcess(kind="hand2", log=log) as sim:
        hand = mgr.connect(address=sim.address, device_name="bench2",
                           options=k.ConnectOptions(enable_bridge=False))
        pub = hand.joint_command().publish()
        cmds = lambda: [k.JointCommand(0.1, 0.0, 0.0) for _ in range(20)]  # noqa: E731
        base = rate(cmds, seconds)
        row("JointCommandPublisher.send, flat out", rate(lambda: pub.send(cmds()), seconds), base)
        # Paced at 1 kHz for `seconds`: each send waits for its slot.
        before = published(log)
        n = int(1000 * seconds)
        start = time.perf_counter()
        for i in range(n):
            while time.perf_counter() < start + i / 1000:
                pass
            pub.send(cmds())
        elapsed = time.perf_counter() - start
        deadline = time.monotonic() + 10
        while published(log) - before < n and time.monotonic() < deadline:
            time.sleep(0.05)
        got = published(log) - before
        row("JointCommandPublisher.send, paced 1 kHz", n / elapsed, 1000.0)
        print(f"{'  frames sent / received on the device':<44} {n:>12} / {got}  lost {n - got}")
        pub.close()
        mgr.disconnect("bench2")


def hand1(k, mgr, seconds: float) -> None:
    hand = mgr.connect(address="usb:0483:2000:KH-BENCH", device_name="bench1",
                       options=k.ConnectOptions(enable_bridge=False))
    base = rate(lambda: k.LowPass(5.0), seconds)
    target = [0.0] * 20
    with hand.realtime_controller(k.LowPass(50.0)) as ctrl:
        def pair():
            ctrl.set_target_position(target)
            ctrl.get_actual_position()
        pairs = rate(pair, seconds)
    row("RealtimeController set+get pairs", pairs, base)
    row("RealtimeController set+get pairs vs 1 kHz", pairs, 1000.0)
    mgr.disconnect("bench1")


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    with quiet_home() as tmp:
        bus = tmp / "bus.json"
        bus.write_text(json.dumps(BUS))
        os.environ["KIVO_DEVSIM_BUS"] = str(bus)
        import kivo_sdk as k

        mgr = k.SdkManager.instance()
        hand2(k, mgr, seconds, tmp)
        hand1(k, mgr, seconds)
        mgr.disconnect_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
