"""Simulated devices for the pytest suite, each with its frame log in a temporary folder."""

import json
import sys
from pathlib import Path

import pytest

import kivo_sdk as k

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess, device_env  # noqa: E402, F401 (device_env for others)
from kivo_sim.wire import FLAG_RETRANSMISSION  # noqa: E402

TYPED = ROOT / "sim" / "fixtures" / "typed.json"
SESSION_CLOSE, GET, SET, PUBLISH_OPEN, SUBSCRIBE = 0x06, 0x20, 0x22, 0x30, 0x32
# Per-request wait for the simulated devices. The 1 s default is too short on
# a loaded machine, where a slowed device (or test process) may answer later;
# no test connected this way waits for a request to time out.
REQUEST_TIMEOUT_MS = 10_000


def sim_options(**fields) -> k.ConnectOptions:
    return k.ConnectOptions(timeout_ms=REQUEST_TIMEOUT_MS, enable_bridge=False, **fields)


class Sim(SimProcess):
    # A request answered late is sent again with this flag; the resends are
    # no further requests, so neither count below includes them.
    def received(self, msg_type: int) -> int:
        """Requests of one message code the device has handled."""
        return self.cmd(cmd="state")["requests"].get(f"rx_0x{msg_type:02x}", 0)

    def frames(self, msg_type: int) -> list[dict]:
        """Logged requests the device received with one message code."""
        return [e for e in self.capture() if e.get("dir") == "rx" and e.get("msg_type") == msg_type
                and not int(e["hex"][6:8], 16) & FLAG_RETRANSMISSION]

    def value_hex(self, path: str) -> str:
        return self.cmd(cmd="resource", path=path)["hex"]


@pytest.fixture
def sims(tmp_path):
    """start(kind, serial=None, fixture=None, hand=None) starts one more device;
    `hand` is the glove's wearer (simdevice.py --hand)."""
    started = []

    def start(kind="glove", serial=None, fixture=None, hand=None):
        extra = []
        if serial:
            extra += ["--set", json.dumps({"cmd": "discover", "serial": serial})]
        if hand:
            extra += ["--hand", hand]
        sim = Sim(kind=kind, fixture=fixture, log=tmp_path / f"sim{len(started)}.jsonl", extra=extra)
        started.append(sim)
        return sim

    yield start
    for s in started:
        s.close()


@pytest.fixture
def mgr():
    m = k.SdkManager.instance()
    m.disconnect_all()
    yield m
    m.disconnect_all()


def connect(mgr, sim, name):
    return mgr.connect(address=sim.address, device_name=name, options=sim_options())
