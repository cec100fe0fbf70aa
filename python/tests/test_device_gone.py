"""A device that goes away and comes back, as the user guide tells it: the heartbeat
gives it up, its handle and subscriptions end for good, and connecting again gives a
new handle that works."""

import threading

import pytest

import kivo_sdk as k
from sim_devices import SimProcess, mgr  # noqa: F401 (a fixture)
from waiting import eventually

# The heartbeat gives the device up after three missed beats a second apart; the
# clean-up after it may wait out a request time-out per open stream. A hang guard.
GONE_WITHIN_S = 60
# Request time-out: the clean-up may wait one out per open stream of the silent
# device, and a loaded machine still answers within it.
OPTIONS = dict(timeout_ms=3000, enable_bridge=False)


def ending_text(sub):
    """Takes what is still queued; returns the text of the KivoException recv then raises."""
    with pytest.raises(k.KivoException) as raised:
        eventually(lambda: sub.recv() and False, "the subscription to end", timeout=GONE_WITHIN_S)
    return str(raised.value)


def test_a_silent_device_is_given_up_and_a_new_connect_brings_it_back(mgr):
    with SimProcess(kind="glove") as sim:
        glove = mgr.connect(address=sim.address, device_name="glove",
                            options=k.ConnectOptions(**OPTIONS))
        raw, computed = glove.subscribe("imu_raw/palm"), glove.subscribe("hand_joint_angles")
        errors, errored = [], threading.Event()

        def on_error(text):
            errors.append(text)
            errored.set()

        callback = glove.imu_data_palm().subscribe_with_callback(lambda v: None, on_error)
        eventually(lambda: raw.recv() is not None, "a first value")

        sim.cmd(cmd="silent", on=True)  # the device stops answering and sending
        eventually(lambda: not glove.is_connected, "the heartbeat giving up",
                   timeout=GONE_WITHIN_S)
        assert [ending_text(raw), ending_text(computed)] == ["Device disconnected"] * 2
        assert errored.wait(GONE_WITHIN_S) and errors[0] == "Device disconnected", errors
        assert mgr.get_connected_devices() == []
        with pytest.raises(k.KivoException):
            mgr.get("glove.sample_rate_hz")

        sim.cmd(cmd="silent", on=False)  # back, answering again
        # The old handle and its subscriptions stay ended.
        with pytest.raises(k.KivoException):
            glove.get("sample_rate_hz")
        with pytest.raises(k.KivoException, match="^Device disconnected$"):
            raw.recv()
        assert not glove.is_connected

        again = mgr.connect(address=sim.address, device_name="glove",
                            options=k.ConnectOptions(**OPTIONS))
        assert again.is_connected and not glove.is_connected
        assert again.get("sample_rate_hz") == 100 and mgr.get("glove.sample_rate_hz") == 100
        fresh = again.subscribe("hand_joint_angles")
        assert isinstance(eventually(fresh.recv, "a value from the new handle"),
                          k.HandJointAngles)
        with pytest.raises(k.KivoException, match="^Device disconnected$"):
            computed.recv()
        for sub in (raw, computed, fresh, callback):
            sub.close()


def test_every_subscribe_of_a_lost_handle_says_the_device_is_disconnected(mgr):
    with SimProcess(kind="glove") as sim:
        glove = mgr.connect(address=sim.address, device_name="glove",
                            options=k.ConnectOptions(**OPTIONS))
        sim.cmd(cmd="silent", on=True)
        eventually(lambda: not glove.is_connected, "the heartbeat giving up",
                   timeout=GONE_WITHIN_S)
        calls = {
            "computed stream by path": lambda: glove.subscribe("hand_joint_angles"),
            "device stream by path": lambda: glove.subscribe("imu_raw/palm"),
            "stream resource": lambda: glove.hand_joint_angles().subscribe(),
            "stream resource with callback":
                lambda: glove.hand_joint_angles().subscribe_with_callback(lambda v: None),
        }
        told = {}
        for name, call in calls.items():
            with pytest.raises(k.KivoException) as raised:
                call()
            told[name] = str(raised.value)
        assert told == dict.fromkeys(calls, "Device disconnected")
