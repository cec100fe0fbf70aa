"""Every resource the simulated glove, second hand and example device list:
each listed operation works, or gives the refusal named for it below."""

import asyncio
import math

import pytest

from sim_devices import mgr, sim_options, sims  # noqa: F401

import kivo_sdk as k

IMU_PARTS = ("palm", "thumb", "index", "middle", "ring", "pinky")

# Payload types that no typed switch reads or streams: the device lists them
# for the SDK's own use (the EMF solver reads emf_calib_data, the device log
# capture reads log) and Python refuses them by type id.
REFUSED = {
    ("glove", "emf_calib_data", "get"): "Unsupported schema_id: 0x010A for GET on path: emf_calib_data",
    ("glove", "emf_raw_data", "sub"): "Unsupported schema_id: 0x0104 for SUBSCRIBE on path: emf_raw_data",
    ("glove", "magnetometer", "sub"): "Unsupported schema_id: 0x0106 for SUBSCRIBE on path: magnetometer",
    ("glove", "log", "sub"): "Unsupported schema_id: 0x010B for SUBSCRIBE on path: log",
    ("hand2", "log", "sub"): "Unsupported schema_id: 0x010B for SUBSCRIBE on path: log",
    ("hand2", "realtime_stream", "sub"):
        "Unsupported schema_id: 0x0123 for SUBSCRIBE on path: realtime_stream",
    # The firmware upgrade's own records: the upgrade executor reads and writes them.
    **{(kind, path, op): f"Unsupported schema_id: 0x{sid:04X} for {word} on path: {path}"
       for kind in ("glove", "hand2")
       for path, op, word, sid in (("upgrade_control", "set", "SET", 0x0109),
                                   ("upgrade_data", "set", "SET", 0x0107),
                                   ("upgrade_status", "get", "GET", 0x0108),
                                   ("upgrade_status", "sub", "SUBSCRIBE", 0x0108),
                                   ("upgrade_capability", "get", "GET", 0x0000))},
    ("hand2", "slave_upgrade_status", "get"):
        "Unsupported schema_id: 0x0000 for GET on path: slave_upgrade_status",
    # Runtime-only: nothing to read until something was written.
    ("glove", "hand_model_content", "get-unset"): "Path not found: hand_model_content",
    # The hand-model path belongs to a named SDK user, not the default one.
    ("glove", "calibration.hand_model_path", "set"): None,
    # The second hand's chunked info transfer: KivoHand2.get_fingertip_info only.
    ("hand2", "fingertip.info_req", "set"):
        "Unsupported schema_id: 0x0150 for SET on path: fingertip.info_req",
    ("hand2", "fingertip.info_chunk", "get"):
        "Unsupported schema_id: 0x0151 for GET on path: fingertip.info_chunk",
}
# The glove's computed streams: those whose handler the SDK does not build
# yet are refused with "No handler for virtual resource".
NO_HANDLER_KINDS = {"glove"}
# A value to write to an SDK parameter that holds none yet.
SAMPLES = {
    "visualization.waist_to_wrist_offset.position": [0.0, 0.1, 0.2],
    "visualization.waist_to_wrist_offset.rpy": [0.0, 0.0, 1.5],
    "calibration.hand_model_path": "/tmp/hand.urdf",
    "calibration.tip_offsets": [0.01, 0.02],
    "hand_model_content": "<robot/>",
    "algorithms.tactile_binary.sensitivity": 0.5,
    "algorithms.emf_poses.rate_divider": 2,
    "fingertip.info_req": 0,
    "set_origin_ctrl": 1,  # the second hand's joints: 1 sets, 2 clears the origin
    "upgrade_control": [1, 5],
    "upgrade_data": [0],
    "bundle_upgrade_control": [2, 0, 0, 0xEF, 0xBD, 0xF7, 0, 1],
}


def same(a, b):
    if isinstance(a, float):
        # NaN marks an offline joint in the second hand's batch values.
        return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-6)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if hasattr(a, "joints"):
        return same(a.joints, b.joints)
    if hasattr(a, "kp"):
        return same([a.kp, a.kd], [b.kp, b.kd])
    return a == b


def one_value(sub):
    async def recv():
        return await asyncio.wait_for(sub.recv_async(), 10)
    return asyncio.run(recv())


def check_get_set(kind, dev, r):
    key = r.path.replace("/", ".")
    value = None
    if r.can_get:
        unset = REFUSED.get((kind, key, "get-unset"))
        if unset:
            with pytest.raises(k.KivoException) as e:
                dev.get(key)
            assert str(e.value) == unset
        else:
            refusal = REFUSED.get((kind, key, "get"))
            if refusal:
                with pytest.raises(k.KivoException) as e:
                    dev.get(key)
                assert str(e.value) == refusal
                return
            value = dev.get(key)
    if r.can_set:
        new = value if value is not None else SAMPLES.get(key, SAMPLES.get(key.split(".")[-1]))
        if (kind, key, "set") in REFUSED:
            with pytest.raises(k.KivoException) as e:
                dev.set(key, new)
            assert REFUSED[(kind, key, "set")] in (None, str(e.value))
            return
        dev.set(key, new)
        if r.can_get:
            assert same(dev.get(key), new), key


def check_subscribe(kind, dev, r):
    refusal = REFUSED.get((kind, r.path, "sub"))
    if refusal:
        with pytest.raises(k.KivoException) as e:
            dev.subscribe(r.path)
        assert str(e.value) == refusal
        return
    if kind in NO_HANDLER_KINDS:
        try:
            sub = dev.subscribe(r.path)
        except k.KivoException as e:
            assert str(e) == f"Internal error: No handler for virtual resource '{r.path}'"
            return
    else:
        sub = dev.subscribe(r.path)
    try:
        assert one_value(sub) is not None
    finally:
        sub.close()


@pytest.mark.parametrize("kind", ["glove", "hand2", "example"])
def test_every_listed_operation_works_or_is_refused_as_named(sims, mgr, kind):
    sim = sims(kind)
    dev = mgr.connect(address=sim.address, device_name=kind, options=sim_options())
    listed = dev.resources()
    assert listed
    for r in listed:
        check_get_set(kind, dev, r)
        if r.can_sub:
            check_subscribe(kind, dev, r)
        if r.can_pub:
            dev.publish(r.path).close()
        if r.can_exec:
            dev.execute(r.path)
