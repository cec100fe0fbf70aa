"""SdkManager against the simulated glove over loopback UDP."""

import os
import re
import sys
import threading
from pathlib import Path

import pytest

import kivo_sdk as k

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from sim_devices import sim_options  # noqa: E402
from waiting import HANG_GUARD_S, eventually  # noqa: E402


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


def test_a_device_connected_under_one_name_is_refused_under_another(glove, mgr):
    first = mgr.connect(address=glove.address, device_name="a", options=sim_options())
    raw = first.subscribe("imu_raw/palm")
    eventually(raw.recv, "a first value")
    refusal = "Invalid device name 'b': device KG1K-SIM-0001 is already connected as 'a'"
    with pytest.raises(k.KivoException, match=f"^{re.escape(refusal)}$"):
        mgr.connect(address=glove.address, device_name="b", options=sim_options())
    assert [name for name, _ in mgr.get_connected_devices()] == ["a"]
    assert len(glove.cmd(cmd="state")["sessions"]) == 1, "the refused connect's session is closed"

    # The first handle keeps its streams, the open ones and new ones.
    while raw.recv() is not None:
        pass
    eventually(raw.recv, "a value after the refusal")
    angles = first.subscribe("hand_joint_angles")
    assert isinstance(eventually(angles.recv, "a computed value"), k.HandJointAngles)
    for sub in (raw, angles):
        sub.close()
    mgr.disconnect("a")
    assert mgr.connect(address=glove.address, device_name="b", options=sim_options()).is_connected


@pytest.mark.parametrize("how", ["manager", "handle"])
def test_a_disconnect_inside_a_callback_closes_the_session_on_the_device(glove, mgr, how):
    dev = mgr.connect(address=glove.address, device_name="glove", options=sim_options())
    assert len(glove.cmd(cmd="state")["sessions"]) == 1
    outcome, done = [], threading.Event()

    def on_value(_):
        if done.is_set():
            return
        try:
            mgr.disconnect("glove") if how == "manager" else dev.disconnect()
            outcome.append(None)
        except Exception as e:  # noqa: BLE001 (what the test reports)
            outcome.append(e)
        done.set()

    sub = dev.imu_data_palm().subscribe_with_callback(on_value)
    assert done.wait(HANG_GUARD_S)
    assert outcome == [None]
    state = glove.cmd(cmd="state")
    assert (state["sessions"], state["streams"]) == ({}, []), "the close reached the device"
    assert mgr.get_connected_devices() == [] and not dev.is_connected
    sub.close()


DIVIDER = "algorithms.emf_poses.rate_divider"  # an SDK parameter of the glove
# What a handle may be asked once its connection closed and a newer one holds its name.
STALE_CALLS = {
    "disconnect": lambda old: old.disconnect(),
    "save_params": lambda old: old.save_params(),
    "params": lambda old: old.params(),
    "get": lambda old: old.get(DIVIDER),
    "set": lambda old: old.set(DIVIDER, 7),
}


@pytest.mark.parametrize("call", STALE_CALLS)
def test_a_stale_handle_leaves_the_newer_connection_and_its_file_alone(glove, mgr, call):
    old = mgr.connect(address=glove.address, device_name="g", options=sim_options())
    old.set(DIVIDER, 5)  # the old connection's value, which must not reach the file
    mgr.disconnect("g")
    new = mgr.connect(address=glove.address, device_name="g", options=sim_options())
    new.set(DIVIDER, 3)
    new.save_params()
    params = Path(os.environ["HOME"]) / ".kivo/sdk/params" / "KG1K-SIM-0001.toml"
    saved = params.read_bytes()

    if call == "disconnect":
        STALE_CALLS[call](old)  # nothing to do, as for a handle disconnected twice
    else:
        with pytest.raises(k.KivoException, match="^Device disconnected$"):
            STALE_CALLS[call](old)
    assert new.is_connected and not old.is_connected
    assert [name for name, _ in mgr.get_connected_devices()] == ["g"]
    assert len(glove.cmd(cmd="state")["sessions"]) == 1, "the newer session is kept"
    assert new.get(DIVIDER) == 3
    assert params.read_bytes() == saved


def test_a_connect_that_times_out_names_its_time_out(glove, mgr):
    glove.cmd(cmd="delay", ms=2000, types=[0x01])  # the DISCOVER answer comes late
    with pytest.raises(k.KivoException) as raised:
        mgr.connect(address=glove.address, device_name="glove",
                    options=k.ConnectOptions(timeout_ms=100, enable_bridge=False))
    assert str(raised.value) == (
        "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
        "static IP configuration 3) Firewall settings 4) The request time-out: no answer came "
        "within 100 ms (ConnectOptions.timeout_ms)")
