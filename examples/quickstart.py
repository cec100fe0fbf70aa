"""First steps with kivo_sdk: connect a device, read and write parameters, watch a stream
and read a value's fields.

From the repository root, once scripts/demo has built the module into build/python:

    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py    # the simulated glove
    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py --address 192.168.1.50:8080

Every step prints what it did; an SDK error prints its text and the program exits with
status 1. The guide to the rest is docs/user-guide.md.
"""

from __future__ import annotations

import argparse
import sys
import time
from contextlib import ExitStack
from pathlib import Path

import kivo_sdk
from kivo_sdk import ConnectOptions, KivoException, SdkManager

ROOT = Path(__file__).resolve().parents[1]

# What the demo reads, writes and watches; the simulated glove offers all of them.
READ_PARAMS = ("sample_rate_hz", "led_brightness")
WRITE_PARAM = ("sample_rate_hz", 200)
STREAM_TOPIC = "imu_data/palm"  # the palm IMU, its orientation filled in by the SDK
WATCH_SECONDS = 3.0


def start_simulator(stack: ExitStack) -> str:
    """Starts the simulated glove as a child process; it ends with the stack."""
    sys.path.insert(0, str(ROOT / "sim"))
    from kivo_sim.launcher import SimProcess

    sim = stack.enter_context(SimProcess(kind="glove"))
    print(f"simulated glove {sim.ready.get('serial')} listening on {sim.address}")
    return sim.address


def show_table(title: str, rows: list[tuple[str, str]]) -> None:
    print(f"{title}:")
    width = max((len(path) for path, _ in rows), default=0)
    for path, flags in rows:
        print(f"  {path:<{width}}  {flags}")


def access(item, names: tuple[str, ...]) -> str:
    return ",".join(n.removeprefix("can_") for n in names if getattr(item, n, False)) or "-"


def watch(device, topic: str, seconds: float) -> None:
    sub = device.subscribe(topic)
    print(f"subscribed to {topic} ({sub.dtype})")
    sample = None
    frames = 0
    started = second_start = time.monotonic()
    while time.monotonic() - started < seconds:
        item = sub.recv()  # never waits: None when nothing is queued
        if item is None:
            time.sleep(0.005)
        else:
            frames += 1
            sample = item if sample is None else sample
        now = time.monotonic()
        if now - second_start >= 1.0:
            print(f"{topic}: {frames / (now - second_start):.0f} frames/s")
            frames, second_start = 0, now
    sub.close()
    print(f"one {topic} value: {sample!r}")
    if sample is not None:
        show_imu(sample)


def show_imu(value) -> None:
    """An ImuData's fields: its repr shows only how long its lists are. help(kivo_sdk.ImuData)
    says what each field holds, in which unit and frame."""
    h, q = value.header, value.orientation
    w, a = value.angular_velocity, value.linear_acceleration
    print(f"  header: seq {h.seq}, timestamp_us {h.timestamp_us}, frame_id {h.frame_id!r}")
    print(f"  orientation (x, y, z, w): {q.x:.3f} {q.y:.3f} {q.z:.3f} {q.w:.3f}")
    print(f"  angular_velocity (rad/s): {w.x:.3f} {w.y:.3f} {w.z:.3f}")
    print(f"  linear_acceleration (m/s^2): {a.x:.2f} {a.y:.2f} {a.z:.2f}")


def run(address: str) -> None:
    # The SDK logs at info level by default: a line per GET on standard error.
    kivo_sdk.set_log_level("warn")
    print(f"kivo_sdk {kivo_sdk.__version__}")
    manager = SdkManager.instance()
    device = manager.connect(address=address, device_name="glove",
                             options=ConnectOptions(enable_bridge=False))
    print(f"connected {device.device_name}: serial number {device.serial_number}")
    show_table("resources", [(r.path, access(r, ("can_get", "can_set", "can_sub", "can_pub",
                                                 "can_exec"))) for r in device.resources()])
    show_table("parameters", [(p.path, access(p, ("can_get", "can_set"))) for p in device.params()])
    for path in READ_PARAMS:
        print(f"{path} = {device.get(path)!r}")
    path, value = WRITE_PARAM
    device.set(path, value)
    print(f"set {path} to {value!r}; reads back {device.get(path)!r}")
    watch(device, STREAM_TOPIC, WATCH_SECONDS)
    manager.disconnect("glove")
    print("disconnected")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", metavar="HOST:PORT",
                        help="a device's address (default: start the simulated glove)")
    args = parser.parse_args()
    with ExitStack() as stack:
        try:
            run(args.address or start_simulator(stack))
        except KivoException as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            print("interrupted", file=sys.stderr)
            return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
