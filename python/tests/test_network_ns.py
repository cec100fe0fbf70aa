"""A device on the network (the simulated zdev), through the Python API, in a
network namespace of its own."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kivo_sdk as k

HELPER = Path(__file__).resolve().parent / "ns_network.py"
ZDEV = Path(k.__file__).resolve().parents[1] / "client" / "zenoh" / "tests" / "zdev"
SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"


def test_json_and_little_endian_resources_over_the_network(tmp_path):
    if not ZDEV.exists():
        pytest.skip("zdev is not built")
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        pytest.skip("network namespaces not allowed here")
    env = dict(os.environ, HOME=str(tmp_path), KIVO_TELEMETRY_DISABLE="1")
    out = subprocess.run(["unshare", "-rn", "sh", "-c", f"{SETUP} && {sys.executable} {HELPER}"],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.splitlines()[-1])
    assert got == {
        "cfg": {"a": [True, None], "b": 1},
        "cfg_after": {"z": 1.5},
        "blob": "010203",
        "blob_after": "0908",
        "event": {"n": 7},
        "sync_within_tolerance": True,
        "sync_short_reply": "Internal error: Protocol error: Zenoh query error: time probe: "
                            "short reply (15 bytes, expected 16)",
        "sync_disconnected": "Device disconnected",
    }
