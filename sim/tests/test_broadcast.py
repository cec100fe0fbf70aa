"""DISCOVER by broadcast on port 50000, in a network namespace of its own."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import vi
from kivo_sim.launcher import device_env

HELPER = Path(__file__).resolve().parent / "ns_discover.py"
SETUP = "ip link set lo up && ip addr add 192.0.2.1/24 dev lo && ip addr add 198.51.100.1/24 dev lo"


def in_namespace(*sim_args: str) -> dict:
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("network namespaces not allowed here")
    args = " ".join(f"'{a}'" for a in sim_args)
    # The helper and its device are Python alone: no sanitizer runtime preloaded for them.
    out = subprocess.run(["unshare", "-n", "sh", "-c", f"{SETUP} && {sys.executable} {HELPER} {args}"],
                         capture_output=True, text=True, timeout=30, env=device_env())
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


SN = b"KG1K-SIM-0001".ljust(16, b"\x00").hex()


def test_broadcast_discover_is_answered_at_the_reply_port_from_the_device_socket():
    got = in_namespace()
    assert (got["type"], got["seq"]) == (0x01, 1)
    # Bound to every address: no address of its own to report, port 0, so the
    # host takes the answer's source, which is the device socket.
    assert got["payload"] == "000001" "01" "010203" "00" + SN + "00000000"
    assert got["src"] == ["192.0.2.1", got["udp_port"]]


def test_broadcast_discover_with_advertised_address_and_type():
    got = in_namespace("--set", '{"cmd":"discover","ipv4":"198.51.100.1","port":7447,"device_type":5}')
    assert got["payload"] == "000001" "05" "010203" + vi(7447).hex() + SN + "c6336401"
