"""SdkManager against the simulated glove over loopback UDP."""

import sys
from pathlib import Path

import pytest

import kivo_sdk as k

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from sim_devices import sim_options  # noqa: E402


@pytest.fixture
def glove():
    with SimProcess(kind="glove") as sim:
        yield sim


@pytest.fixture
def mgr():
    m = k.SdkManager.instance()
    yield m
    m.disconnect_all()


def test_connect_by_address_routes_and_disconnects(glove, mgr):
    dev = mgr.connect(address=glove.address, device_name="glove", options=sim_options())
    assert dev.serial_number == "KG1K-SIM-0001"
    assert [name for name, _ in mgr.get_connected_devices()] == ["glove"]
    assert repr(mgr) == "SdkManager(connected_devices=1)"

    assert dev.get("sample_rate_hz") == 100
    mgr.set("glove.sample_rate_hz", 250)
    assert mgr.get("glove.sample_rate_hz") == 250
    assert "sample_rate_hz" in [p.path for p in dev.params()]

    mgr.disconnect("glove")
    assert mgr.get_connected_devices() == []


def test_a_name_in_use_is_refused(glove, mgr):
    options = sim_options()
    mgr.connect(address=glove.address, device_name="glove", options=options)
    with pytest.raises(k.KivoException, match="already in use"):
        mgr.connect(address=glove.address, device_name="glove", options=options)
    assert [name for name, _ in mgr.get_connected_devices()] == ["glove"]
