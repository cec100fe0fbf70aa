#!/usr/bin/env python3
"""Typed GET and SET per second from Python against the simulated device.

    PYTHONPATH=build/python bench/python_access.py [seconds] [bench_sdk_typed]

Connects the simulated device (sim/fixtures/typed.json) over loopback UDP and
times KivoDevice.get and KivoDevice.set on a u32 and on a record resource. When
the C++ typed-access benchmark binary is given (default:
build/bench/sdk_typed/bench_sdk_typed), it runs the same operations from C++
and prints each Python rate beside the C++ one, so the binding's share shows:
each call resolves the path against the device's resources anew (no cache).
Both sides talk to the same Python simulated device, which bounds either rate.
"""
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from pybench import quiet_home, rate  # noqa: E402

TYPED = ROOT / "sim" / "fixtures" / "typed.json"
DEFAULT_CPP = ROOT / "build" / "bench" / "sdk_typed" / "bench_sdk_typed"


def python_rates(seconds: float) -> dict:
    import kivo_sdk as k

    mgr = k.SdkManager.instance()
    with SimProcess(kind="example", fixture=TYPED) as sim:
        dev = mgr.connect(address=sim.address, device_name="bench",
                          options=k.ConnectOptions(enable_bridge=False,
                                                   auto_time_sync_interval_ms=None))
        cmd = dev.get("cmd")
        try:
            return {
                "TypedGet/u32": rate(lambda: dev.get("values.u32"), seconds),
                "TypedSet/u32": rate(lambda: dev.set("values.u32", 7), seconds),
                "TypedGet/JointCommand": rate(lambda: dev.get("cmd"), seconds),
                "TypedSet/JointCommand": rate(lambda: dev.set("cmd", cmd), seconds),
            }
        finally:
            mgr.disconnect_all()


def cpp_rates(binary: Path, seconds: float) -> dict:
    if not binary.exists():
        return {}
    out = subprocess.run([str(binary), "--benchmark_format=json",
                          f"--benchmark_min_time={seconds}"],
                         check=True, capture_output=True, text=True)
    rates = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        name = b["name"].removeprefix("BM_").split("/real_time")[0]
        per_second = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1.0}[b["time_unit"]]
        rates[name] = per_second / b["real_time"]
    return rates


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    cpp_binary = Path(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_CPP
    with quiet_home(log="error"):
        py = python_rates(seconds)
        cpp = cpp_rates(cpp_binary, seconds)
    print(f"{'operation':24} {'Python/s':>10} {'C++/s':>10} {'Python/C++':>10}")
    for name, r in py.items():
        c = cpp.get(name)
        ratio = f"{r / c:10.2f}" if c else f"{'-':>10}"
        print(f"{name:24} {r:10.0f} {c or float('nan'):10.0f} {ratio}")
    if not cpp:
        print(f"(no C++ figures: {cpp_binary} not built)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
