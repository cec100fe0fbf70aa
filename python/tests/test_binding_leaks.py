"""Each device family's everyday operations, in rounds, leave nothing behind:
no binding object alive and no interpreter allocation held (`leak_check`)."""

import asyncio
import contextlib
import itertools
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest
from sim_devices import TYPED, connect, mgr, sims  # noqa: F401
from waiting import HANG_GUARD_S, eventually

import kivo_sdk as k

_names = itertools.count()


def connect_disconnect(env):
    env.dev.disconnect()

    def op():
        name = f"round{next(_names)}"
        connect(env.mgr, env.sim, name).disconnect()
    return op


def get_set(path, value):
    def make(env):
        def op():
            env.dev.set(path, value)
            assert env.dev.get(path) == value
        return op
    return make


def recv_close(path):
    def make(env):
        def op():
            sub = env.dev.subscribe(path)
            eventually(lambda: sub.recv() is not None, f"a value of {path}")
            sub.close()
        return op
    return make


def callback_close(resource):
    def make(env):
        def op():
            got = []
            cb = resource(env.dev).subscribe_with_callback(callback=got.append, on_error=None)
            eventually(lambda: got, "a value through the callback")
            cb.close()
        return op
    return make


def record_stop(path):
    def make(env):
        def op():
            async def run():
                rec = k.TopicRecorder()
                rec.record(env.dev.subscribe(path))
                handle = await asyncio.wait_for(rec.start(str(env.tmp / "r.mcap")), HANG_GUARD_S)
                await asyncio.wait_for(handle.stop(), HANG_GUARD_S)
            asyncio.run(run())
        return op
    return make


def calibrate_feedback(env):
    env.mgr.switch_user(env.mgr.create_user("Leaks")["user_id"])
    env.cleanup.append(env.mgr.switch_to_default_user)

    def op():
        # A run that waits for poses the simulated hand never holds: cancelled once
        # its first feedback has come, however long that takes.
        async def run():
            loop = asyncio.get_running_loop()
            fed = asyncio.Event()

            def on_feedback(event):
                with contextlib.suppress(RuntimeError):  # one after the loop closed
                    loop.call_soon_threadsafe(fed.set)

            calibrating = asyncio.ensure_future(env.dev.calibrate(on_feedback=on_feedback))
            await asyncio.wait_for(fed.wait(), HANG_GUARD_S)
            calibrating.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await calibrating
        asyncio.run(run())
    return op


def users_and_bundles(env):
    # A user with a hand model, the least a bundle holds.
    owner = env.mgr.create_user("Owner")["user_id"]
    models = Path(os.environ["HOME"]) / ".kivo/sdk/users" / owner / "models"
    models.mkdir(parents=True)
    (models / "left_hand.urdf").write_text('<robot name="l"/>')

    def op():
        user = env.mgr.create_user(f"User {next(_names)}")["user_id"]
        env.mgr.update_user(user, description="round")
        env.mgr.list_users()
        env.mgr.delete_user(user)
        out = env.mgr.export_user_data(owner, str(env.tmp / "u.zip"))["out_path"]
        env.mgr.preview_user_data(out)
        env.mgr.import_user_data(out)
    return op


def publish_send(path, value):
    def make(env):
        def op():
            pub = env.dev.publish(path)
            pub.send(value)
            pub.close()
        return op
    return make


# (family, operation, simulated device and fixture, operation factory)
OPERATIONS = [
    ("glove", "connect and disconnect", ("glove", None), connect_disconnect),
    ("glove", "subscribe, recv and close", ("glove", None), recv_close("imu_raw/palm")),
    ("glove", "callback and close", ("glove", None), callback_close(lambda g: g.imu_data_palm())),
    ("glove", "record and stop", ("glove", None), record_stop("imu_raw/palm")),
    ("glove", "calibrate with feedback", ("glove", None), calibrate_feedback),
    ("hand2", "connect and disconnect", ("hand2", None), connect_disconnect),
    ("hand2", "subscribe, recv and close", ("hand2", None), recv_close("joint_states")),
    ("hand2", "callback and close", ("hand2", None), callback_close(lambda h: h.joint_states())),
    ("hand2", "publish a joint command", ("hand2", None),
     lambda env: lambda: env.dev.joint_command().publish().send(
         [k.JointCommand(0.0, 0.0, 0.0)] * 20)),
    ("example", "connect and disconnect", ("example", TYPED), connect_disconnect),
    ("example", "get and set", ("example", TYPED), get_set("values.u8", 7)),
    ("example", "publish and close", ("example", TYPED), publish_send("values/u16", 513)),
    ("manager", "users and bundles", None, users_and_bundles),
]


@pytest.mark.parametrize("family, name, device, make", [
    pytest.param(*row, id=f"{row[0]}: {row[1]}") for row in OPERATIONS])
def test_rounds_of_an_operation_leave_nothing_behind(family, name, device, make, sims, mgr,
                                                     tmp_path, leak_check):  # noqa: F811
    env = SimpleNamespace(mgr=mgr, tmp=tmp_path, sim=None, dev=None, cleanup=[])
    if device is not None:
        env.sim = sims(device[0], fixture=device[1])
        env.dev = connect(mgr, env.sim, family)
    try:
        leak_check(make(env))
    finally:
        for undo in env.cleanup:
            undo()


BUS = {"hands": [{"serial": "KH-1", "bus": 2, "address": 9, "handedness": 0,
                  "product_sn": "KH0001"}],
       "gloves": [{"serial": "GLVK-0001", "handedness": 1, "frame_rate_hz": 200}]}


def test_rounds_of_the_first_hands_operations_leave_nothing_behind(tmp_path):
    # The device library's stand-in reads its bus once per process: a fresh interpreter.
    bus = tmp_path / "bus.json"
    bus.write_text(json.dumps(BUS))
    code = textwrap.dedent("""
        import kivo_sdk as k
        from conftest import count_leaks
        from waiting import eventually

        m = k.SdkManager.instance()
        options = k.ConnectOptions(enable_bridge=False)

        def connect_disconnect():
            m.connect(address="usb:0483:2000:KH-1", device_name="hand", options=options)
            m.disconnect("hand")

        count_leaks(connect_disconnect)
        hand = m.connect(address="usb:0483:2000:KH-1", device_name="hand", options=options)

        def recv_close():
            sub = hand.tactile_pressure_frame().subscribe()
            eventually(lambda: sub.recv() is not None, "a pressure frame")
            sub.close()

        count_leaks(recv_close)
        m.disconnect("hand")
    """)
    env = dict(os.environ, KIVO_DEVSIM_BUS=str(bus),
               PYTHONPATH=os.pathsep.join(filter(None, [str(Path(__file__).parent),
                                                        os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
