"""A device that goes away and comes back, as the user guide tells it: the heartbeat
gives it up, its handle and subscriptions end for good, and connecting again gives a
new handle that works."""

import json
import os
import subprocess
import sys
import threading
import time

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


# A device that stops answering lets go within one request time-out in all, however
# many streams it has: the time-out here is long enough that a loaded machine still
# connects and subscribes within it, and a close that waits it out more than once (per
# stream, or its streams and then its session) is told from one that waits it once.
SILENT_TIMEOUT_S = 3.0
SILENT_OPTIONS = dict(timeout_ms=int(SILENT_TIMEOUT_S * 1000), enable_bridge=False)
# Device streams of their own each, so that every subscription has a cancel to send.
DEVICE_STREAMS = ["counter", "sine", "imu_raw/palm", "imu_raw/thumb", "imu_raw/index",
                  "imu_raw/middle", "imu_raw/ring", "imu_raw/pinky"]
STREAM_CANCEL = 0x34


def connect_then_silence(mgr, sim, streams, name="glove"):
    """A glove with `streams` device streams delivering, then silent; its subscriptions."""
    glove = mgr.connect(address=sim.address, device_name=name,
                        options=k.ConnectOptions(**SILENT_OPTIONS))
    subs = [glove.subscribe(path) for path in DEVICE_STREAMS[:streams]]
    for sub, path in zip(subs, DEVICE_STREAMS):
        eventually(lambda: sub.recv() is not None, f"a first value of {path}")
    sim.cmd(cmd="silent", on=True)
    return subs


@pytest.mark.parametrize("closed_first", [False, True], ids=["open", "closed first"])
@pytest.mark.parametrize("streams", [1, 4, 8])
def test_a_silent_device_lets_go_within_one_request_time_out(mgr, streams, closed_first):
    with SimProcess(kind="glove") as sim:
        subs = connect_then_silence(mgr, sim, streams)
        if closed_first:  # as the guide advises; their cancels are still on their way
            for sub in subs:
                sub.close()
        start = time.monotonic()
        mgr.disconnect_all()
        took = time.monotonic() - start
    assert took < 2 * SILENT_TIMEOUT_S, f"{took:.1f} s"
    assert mgr.get_connected_devices() == []


def test_a_silent_devices_disconnect_holds_up_no_other_device_and_no_listing(mgr, tmp_path):
    other_serial = ["--set", json.dumps({"cmd": "discover", "serial": "KG1K-SIM-0002"})]
    with SimProcess(kind="glove", log=tmp_path / "silent.jsonl") as sim, \
            SimProcess(kind="glove", extra=other_serial) as other_sim:
        mgr.connect(address=other_sim.address, device_name="other",
                    options=k.ConnectOptions(**SILENT_OPTIONS))
        subs = connect_then_silence(mgr, sim, 4)  # kept open: their cancels come from the close
        closing = threading.Thread(target=mgr.disconnect, args=("glove",))
        closing.start()
        # Under way: the close's first cancel reached the device, which will not answer it.
        eventually(lambda: any(e.get("dir") == "rx" and e.get("msg_type") == STREAM_CANCEL
                               for e in sim.capture()), "the close to begin")
        listed = [name for name, _ in mgr.get_connected_devices()]
        value = mgr.get("other.sample_rate_hz")
        still_closing = closing.is_alive()
        closing.join()
        for sub in subs:
            sub.close()
    assert listed == ["other"] and value == 100
    assert still_closing, "the listing and the other device's GET waited for the close"


EXIT_WITH_SILENT_DEVICE = """
import asyncio
import atexit
import sys
# Registered before the import, so it runs once the module's exit clean-up is
# done: what follows (the interpreter's own end, a sanitizer's leak scan) is
# not the SDK's to hold.
atexit.register(lambda: print("let go", flush=True))
import kivo_sdk as k
glove = k.SdkManager.instance().connect(address=sys.argv[1], device_name="glove",
                                        options=k.ConnectOptions(**{options!r}))
subs = [glove.subscribe(path) for path in {paths!r}]

async def first_values():
    for sub in subs:
        await sub.recv_async()

asyncio.run(asyncio.wait_for(first_values(), {guard}))
print("streaming", flush=True)
sys.stdin.readline()  # the device is silent now; the program ends without a disconnect
"""


def test_an_exit_lets_a_silent_device_go_within_one_request_time_out(tmp_path):
    code = EXIT_WITH_SILENT_DEVICE.format(options=SILENT_OPTIONS, paths=DEVICE_STREAMS,
                                          guard=GONE_WITHIN_S)
    with SimProcess(kind="glove") as sim:
        child = subprocess.Popen([sys.executable, "-c", code, sim.address], text=True,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=dict(os.environ, HOME=str(tmp_path)))
        try:
            assert child.stdout.readline() == "streaming\n", child.stderr.read()
            sim.cmd(cmd="silent", on=True)
            start = time.monotonic()
            child.stdin.close()
            guard = threading.Timer(GONE_WITHIN_S, child.kill)  # a hang ends the read
            guard.start()
            let_go = child.stdout.readline()
            guard.cancel()
            took = time.monotonic() - start
            assert child.wait(timeout=GONE_WITHIN_S) == 0, child.stderr.read()
            assert let_go == "let go\n", child.stderr.read()
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
            child.stderr.close()
    assert took < 2 * SILENT_TIMEOUT_S, f"{took:.1f} s"
