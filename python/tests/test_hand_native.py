"""The first hand through the device library's stand-in, from Python.

The stand-in reads its simulated bus once per process from the file named by
KIVO_DEVSIM_BUS, so each case runs in a fresh interpreter.
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from own_network import run_python

BUS = {
    "hands": [{"serial": "KH-1", "bus": 2, "address": 9, "handedness": 0,
               "product_sn": "KH0001"}],
    "gloves": [{"serial": "GLVK-0001", "handedness": 1, "frame_rate_hz": 200}],
}


def run_py(code, home, bus_file, own_network=False):
    """`code` in a fresh interpreter; with `own_network`, in a network namespace of its own
    (a scan broadcasts)."""
    env = dict(os.environ, HOME=str(home), KIVO_TELEMETRY_DISABLE="1",
               KIVO_DEVSIM_BUS=str(bus_file))
    args = ["-c", textwrap.dedent(code)]
    if own_network:
        return run_python(args, capture_output=True, text=True, env=env, timeout=120)
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env,
                          timeout=120)


def test_a_bus_hand_streams_pressure_frames(tmp_path, _isolated_home):
    bus_file = tmp_path / "bus.json"
    bus_file.write_text(json.dumps(BUS))
    out = run_py("""
        import asyncio
        import kivo_sdk as k

        m = k.SdkManager.instance()
        hands = [d for d in m.scan() if d.address.startswith("usb:0483:2000:")]
        print([(d.sn, d.address, d.port, int(d.device_type)) for d in hands])
        dev = m.connect(address="usb:0483:2000:KH-1", device_name="hand",
                        options=k.ConnectOptions(enable_bridge=False))
        print(type(dev).__name__, dev.serial_number)
        sub = dev.tactile_pressure_frame().subscribe()

        async def first():
            return await asyncio.wait_for(sub.recv_async(), 20)

        frame = asyncio.run(first())
        print(type(frame).__name__, frame.handedness, len(frame.pressure),
              round(frame.pressure[33] - frame.sequence % 64, 4))
        m.disconnect("hand")
        print(m.get_connected_devices())
    """, _isolated_home, bus_file, own_network=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "[('KH-1', 'usb:0483:2000:KH-1', 'usb:bus=002 addr=009', 3)]",
        "KivoHand KH0001",
        "TactileGloveFrame 1 768 0.33",
        "[]",
    ]


def test_the_shipped_bus_pairs_its_hand_with_its_glove(_isolated_home):
    bus_file = Path(__file__).resolve().parents[2] / "native" / "devlib" / "sim" / "bus.json"
    out = run_py("""
        import asyncio
        import kivo_sdk as k

        m = k.SdkManager.instance()
        dev = m.connect(address="usb:0483:2000:KH-0001", device_name="hand",
                        options=k.ConnectOptions(enable_bridge=False))
        print(dev.handedness_name(), dev.is_tactile_attached(),
              dev.tactile_device_info().get().serial)
        sub = dev.tactile_pressure_frame().subscribe()

        async def first():
            return await asyncio.wait_for(sub.recv_async(), 20)

        print(asyncio.run(first()).handedness)
        m.disconnect("hand")
    """, _isolated_home, bus_file)
    assert out.returncode == 0, out.stderr
    # The glove reports its own side code: 0 is left for a glove.
    assert out.stdout.splitlines() == ["Left True TGLJ0001", "0"]


def test_the_module_exports_the_frame_intake():
    import kivo_sdk

    out = subprocess.run(["nm", "-D", "--defined-only", kivo_sdk.__file__], capture_output=True,
                         text=True, check=True)
    assert " T kivo_hand_native_push_tactile_frame\n" in out.stdout
