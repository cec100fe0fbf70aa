"""scan and auto_connect over the UDP broadcast, in a network namespace of their own."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HELPER = Path(__file__).resolve().parent / "ns_manager.py"
SETUP = "ip link set lo up && ip addr add 192.0.2.1/24 dev lo"


def in_namespace(tmp_path, call, *devices):
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("network namespaces not allowed here")
    args = " ".join(f"'{json.dumps(d)}'" for d in devices)
    env = dict(os.environ, HOME=str(tmp_path), KIVO_TELEMETRY_DISABLE="1")
    out = subprocess.run(["unshare", "-n", "sh", "-c", f"{SETUP} && {sys.executable} {HELPER} {call} {args}"],
                         capture_output=True, text=True, timeout=120, env=env)  # hang guard
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


UDP, ZENOH = 1, 2


def test_scan_reports_a_network_device_at_an_ip_address_as_udp(tmp_path):
    got = in_namespace(tmp_path, "scan",
                       {"serial": "GLV-A", "device_type": 1},
                       {"serial": "HND2-B", "device_type": 2, "ipv4": "192.0.2.1", "port": 7447})
    assert got["connected"] == []
    glove, hand = got["found"]
    assert (glove["sn"], glove["type"], glove["transport"]) == ("GLV-A", 1, UDP)
    assert re.fullmatch(r"192\.0\.2\.1:\d+", glove["address"]) and glove["port"] is None
    # Found by broadcast on the network port: still reported as UDP.
    assert (hand["sn"], hand["type"], hand["transport"]) == ("HND2-B", 2, UDP)
    assert hand["address"] == "192.0.2.1:7447"


@pytest.mark.parametrize("devices, expected", [
    ([{"serial": "GLV-A"}], {"class": "KivoGlove", "sn": "GLV-A", "connected": ["left_hand"]}),
    ([], {"error": "Device not found", "connected": []}),
    ([{"serial": "GLV-A"}, {"serial": "GLV-B"}], {"connected": []}),
])
def test_auto_connect(tmp_path, devices, expected):
    got = in_namespace(tmp_path, "auto_connect", *devices)
    if len(devices) == 2:
        error = got.pop("error")
        prefix = "Internal error: Found 2 devices, please specify SN to connect. Available: "
        assert error.startswith(prefix)
        assert sorted(error[len(prefix):].split(", ")) == ["GLV-A", "GLV-B"]
    assert got == expected
