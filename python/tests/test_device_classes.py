"""KivoGlove, KivoHand2 and KivoHand: their members, their accessors, the glove's
single-value resources and the streaming resource classes, against the simulated glove
and second hand."""

import json
import os
import re
import threading
from pathlib import Path

import pytest
from sim_devices import ROOT, SET, connect, mgr, sims  # noqa: F401
from waiting import eventually

import kivo_sdk as k

from kivo_sim.wire import Writer  # noqa: E402 (sim_devices puts sim/ on the path)

SN = "KG1K-SIM-0001"
DIVIDER = "algorithms.emf_poses.rate_divider"

# Shared members: offered by (KivoGlove, KivoHand2, KivoHand).
MEMBERS = {
    "device_name": (1, 1, 1), "serial_number": (1, 1, 1), "info": (1, 1, 1),
    "is_connected": (1, 1, 1), "device": (0, 1, 1), "disconnect": (1, 1, 1),
    "reboot": (1, 1, 0), "get": (1, 1, 0), "set": (1, 1, 0), "execute": (1, 1, 0),
    "publish": (1, 1, 0), "subscribe": (1, 1, 0), "nodes": (1, 1, 0), "params": (1, 1, 0),
    "topics": (1, 1, 0), "resources": (1, 1, 0), "save_params": (1, 1, 0),
    "get_device_log_dir": (1, 0, 0), "set_device_log_elf": (1, 0, 0),
}
CLASSES = (k.KivoGlove, k.KivoHand2, k.KivoHand)


@pytest.mark.parametrize("member", MEMBERS)
def test_member_matrix(member):
    assert tuple(int(hasattr(c, member)) for c in CLASSES) == MEMBERS[member]


def test_member_docstrings_follow_each_class():
    assert k.KivoGlove.get.__doc__ == "Get parameter value"
    assert k.KivoGlove.get.__text_signature__ == "($self, path)"
    assert k.KivoHand2.get.__doc__ is None
    assert k.KivoHand2.reboot.__doc__ == "Reboot device"
    assert k.KivoHand.serial_number.__doc__ == "Device serial number."
    assert k.KivoHand2.publish.__doc__.startswith("Create a typed publisher")


def glove_fixture(tmp_path):
    """The simulated glove with its address, port, hand side and reboot action."""
    doc = json.loads((ROOT / "sim" / "fixtures" / "glove.json").read_text())
    resources = doc["node_types"][0]["resources"]
    resources[:] = [r for r in resources if r["path"] not in ("hand_side", "tactile_zones")]
    resources += [
        {"resource_id": 40, "path": "ip_address", "access": "get,set", "schema_id": 12,
         "value": "192.168.1.50"},
        {"resource_id": 41, "path": "data_port", "access": "get,set", "schema_id": 2, "value": 9000},
        {"resource_id": 42, "path": "hand_side", "access": "get", "schema_id": 12, "value": "Links"},
        {"resource_id": 43, "path": "reboot", "access": "exec", "schema_id": 11, "value": False},
        # Declared with another type than its class's.
        {"resource_id": 45, "path": "tactile_zones", "access": "sub", "schema_id": 3,
         "stream": {"gen": "counter", "period_ms": 20}},
    ]
    path = tmp_path / "glove.json"
    path.write_text(json.dumps(doc))
    return path


@pytest.fixture
def glove(sims, mgr, tmp_path):  # noqa: F811
    sim = sims(kind=None, fixture=glove_fixture(tmp_path))
    return sim, connect(mgr, sim, "glove")


def test_wrapping_a_device(glove, mgr):  # noqa: F811
    sim, g = glove
    assert type(g) is k.KivoGlove
    assert repr(g) == f"KivoGlove(serial_number='{SN}', device_name='glove')"
    dev = mgr.get_device("glove")
    wrapped = k.KivoGlove(device=dev)
    assert wrapped is not g and wrapped.serial_number == SN
    hand = k.KivoHand(dev)
    assert repr(hand) == f"KivoHand(serial_number='{SN}', device_name='glove')"
    assert repr(k.KivoHand2(dev)).startswith("KivoHand2(serial_number=")
    assert hand.is_connected and hand.info.firmware_version == "1.2.3"
    inner = hand.device
    assert type(inner) is k.KivoDevice and inner is not hand.device
    assert inner.serial_number == SN and inner.get("sample_rate_hz") == 100
    with pytest.raises(TypeError, match="^argument 'device': 'int' object cannot be cast as 'KivoDevice'$"):
        k.KivoGlove(5)
    with pytest.raises(TypeError):
        k.KivoGlove()


def test_glove_members_reach_the_device(glove):
    sim, g = glove
    with pytest.raises(PermissionError, match="^Operation 'upgrade' is not available$"):
        g.execute("upgrade")
    assert sim.received(SET) == 0
    g.reboot()
    first = sim.frames(SET)
    assert len(first) == 1 and sim.value_hex("reboot") == "01"
    g.execute("reboot")
    second = sim.frames(SET)
    assert len(second) == 2
    assert {key: v for key, v in second[1].items() if key not in ("t", "seq", "hex")} == \
        {key: v for key, v in first[0].items() if key not in ("t", "seq", "hex")}
    assert "tf_static" not in [t.path for t in g.topics()]
    g.disconnect()
    assert g.serial_number == SN and g.is_connected is False


# Every resource accessor of each class. Its class is named after it ("imu_palm" gives
# ImuPalmResource), except where CLASS_NAMES says otherwise.
ACCESSORS = {
    k.KivoGlove: "ip sn port version hand_side emf_poses_rate_divider hand_model_path tactile "
                 "tactile_zones imu_palm imu_thumb imu_index imu_middle imu_ring imu_pinky "
                 "emf_poses imu_data_palm imu_data_thumb imu_data_index imu_data_middle "
                 "imu_data_ring imu_data_pinky tip_poses hand_joint_angles hand_skeleton "
                 "tactile_point_cloud tactile_residual tactile_binary",
    k.KivoHand2: "ip hw_version comm_diag imu fingertip_thumb_data fingertip_index_data "
                 "fingertip_middle_data fingertip_ring_data fingertip_pinky_data joint_states "
                 "joint_diagnostics joint_command",
    k.KivoHand: "handedness product_sn firmware_version temperature input_voltage "
                "joint_target_position tactile_handedness tactile_device_info tactile_diagnostics "
                "joint_states tactile_status tactile_pressure_frame joint_command",
}
CLASS_NAMES = {(k.KivoHand, "joint_states"): "KivoHandJointStatesResource"}


def test_accessors_make_new_objects_of_their_class(glove, mgr):
    _, g = glove
    dev = mgr.get_device("glove")  # an accessor never asks the device
    for device_class, names in ACCESSORS.items():
        wrapper = device_class(dev)
        for name in names.split():
            cls = CLASS_NAMES.get((device_class, name),
                                  name.title().replace("_", "") + "Resource")
            a, b = getattr(wrapper, name)(), getattr(wrapper, name)()
            assert a is not b and type(a) is type(b) and type(a).__name__ == cls, name
    # The module's IpResource is the second hand's class.
    assert not isinstance(g.ip(), k.IpResource) and isinstance(k.KivoHand2(dev).ip(), k.IpResource)
    assert isinstance(g.port(), k.PortResource)
    with pytest.raises(TypeError):
        k.PortResource()
    resource = k.KivoGlove(mgr.get_device("glove")).sn()
    g.disconnect()
    assert type(g.version()) is k.VersionResource
    with pytest.raises(k.KivoException):
        resource.get()


def test_glove_values(glove):
    sim, g = glove
    assert g.ip().get() == "192.168.1.50"
    assert (g.sn().get(), g.version().get(), g.hand_side().get()) == (SN, "1.2.3", "Links")
    g.ip().set(value="10.0.0.7")
    assert g.ip().get() == "10.0.0.7"
    for port in (0, 65535):
        g.port().set(port)
        assert g.port().get() == port
    sent = sim.received(SET)
    for port in (65536, -1, 2**70):
        with pytest.raises(OverflowError):
            g.port().set(port)
    for bad in ("1", 1.0):
        with pytest.raises(TypeError, match="^argument 'value': "):
            g.port().set(bad)
    with pytest.raises(TypeError, match="^argument 'value': "):
        g.ip().set(5)
    assert sim.received(SET) == sent

def test_rate_divider_is_an_sdk_parameter(glove):
    sim, g = glove
    divider = g.emf_poses_rate_divider()
    with pytest.raises(k.KivoException, match=f"^Path not found: {DIVIDER}$"):
        divider.get()
    sent = sim.received(SET)
    for value in (0, -3):
        divider.set(value)
        assert divider.get() == value and g.get(DIVIDER) == value
    with pytest.raises(OverflowError):
        divider.set(2**63)
    assert sim.received(SET) == sent
    g.save_params()
    params = Path(os.environ["HOME"]) / ".kivo/sdk/params" / f"{SN}.toml"
    assert "rate_divider = -3" in params.read_text()


SENSITIVITY = "algorithms.tactile_binary.sensitivity"
POSITION = "visualization.waist_to_wrist_offset.position"
INF, NAN = float("inf"), float("nan")


def finite(path, got):
    return f"^{re.escape(path)} must be finite \\(no NaN/Infinity\\), got {got}$"


# A glove's known SDK parameter through the generic set: values of another type,
# numbers that are not finite and integers out of range are refused as the typed
# accessor refuses them; a divider below 1 is taken (it counts as 1).
KNOWN_PARAM_VALUES = [
    (DIVIDER, "abc", TypeError, "^'str' object cannot be interpreted as an integer$"),
    (DIVIDER, INF, TypeError, "^'float' object cannot be interpreted as an integer$"),
    (DIVIDER, 2.5, TypeError, "^'float' object cannot be interpreted as an integer$"),
    (DIVIDER, [1, 2], TypeError, "^'list' object cannot be interpreted as an integer$"),
    (DIVIDER, 2**63, OverflowError, "^integer out of range for i64$"),
    (SENSITIVITY, NAN, ValueError, finite(SENSITIVITY, "NaN")),
    (SENSITIVITY, -INF, ValueError, finite(SENSITIVITY, "-inf")),
    (SENSITIVITY, 1e400, ValueError, finite(SENSITIVITY, "inf")),
    (SENSITIVITY, "2", TypeError, None),
    (POSITION, [0.1, INF, 0.0], ValueError, finite(f"{POSITION}[1]", "inf")),
    (POSITION, [0.1, "a", 0.0], TypeError,
     "^" + re.escape(f'{POSITION}: invalid type: string "a", expected f64') + "$"),
    (POSITION, "x", TypeError,
     "^" + re.escape(f'{POSITION}: invalid type: string "x", expected a sequence') + "$"),
    (DIVIDER, 0, None, None),
    (SENSITIVITY, 2, None, None),
    (POSITION, [0.1, 0.2, 0.3], None, None),
]


def test_known_parameters_take_only_their_type_and_finite_numbers(glove):
    _, g = glove
    for path, value, error, text in KNOWN_PARAM_VALUES:
        if error is None:
            g.set(path, value)
            assert g.get(path) == value, path
            continue
        before = g.get(path)
        with pytest.raises(error, match=text):
            g.set(path, value)
        assert g.get(path) == before, (path, value)
    g.save_params()
    saved = (Path(os.environ["HOME"]) / ".kivo/sdk/params" / f"{SN}.toml").read_text()
    assert "inf" not in saved and "nan" not in saved and '"' not in saved.split("[meta]")[0]


def test_a_file_holding_a_refused_value_loads_and_its_default_applies(sims, mgr, capfd):  # noqa: F811
    home = Path(os.environ["HOME"])
    params = home / ".kivo/sdk/params" / f"{SN}.toml"
    params.parent.mkdir(parents=True)
    params.write_text("[algorithms.emf_poses]\nrate_divider = inf\n")
    g = connect(mgr, sims("glove"), "glove")
    assert g.get(DIVIDER) == INF  # read as the file has it
    sub = g.emf_poses().subscribe()
    try:
        # Divided by the default 1, not by an infinity that would stop the stream.
        eventually(lambda: sub.recv() is not None, "emf_poses values")
    finally:
        sub.close()
    log = capfd.readouterr().err
    assert (f"WARN  kivo_sdk] Ignoring {DIVIDER} in {params}: {DIVIDER}: invalid type: floating point `inf`, "
            "expected i64; its default applies") in log


def both_forms(accessor, dtype):
    """One streaming resource class: `subscribe()` and `subscribe_with_callback()` on its
    payload type, the callback's counters and `is_active`."""
    resource = accessor()
    sub = resource.subscribe()
    assert sub.dtype == dtype, accessor.__name__
    got = []
    cb = resource.subscribe_with_callback(callback=got.append, on_error=None)
    del resource
    assert cb.dtype == dtype and cb.is_active
    eventually(lambda: cb.received_count >= 2 and sub.recv() is not None, accessor.__name__)
    assert type(got[0]).__name__ == dtype and cb.error_count == 0
    cb.close()
    assert not cb.is_active
    sub.close()


def cycle(schema_id, path, rid, payload):
    """A device stream that repeats one encoded record every 20 ms."""
    return {"resource_id": rid, "path": path, "access": "sub", "schema_id": schema_id,
            "stream": {"gen": "cycle", "period_ms": 20, "values": [payload.hex()]}}


def header(w):
    return w.varint(1).varint(1).text("")


# The glove's device streams and the ones the host computes from them.
GLOVE_STREAMS = [("imu_palm", "ImuData"), ("imu_thumb", "ImuData"), ("imu_index", "ImuData"),
                 ("imu_middle", "ImuData"), ("imu_ring", "ImuData"), ("imu_pinky", "ImuData"),
                 ("tactile", "TactileFrame"), ("imu_data_palm", "ImuData"),
                 ("imu_data_thumb", "ImuData"), ("imu_data_index", "ImuData"),
                 ("imu_data_middle", "ImuData"), ("imu_data_ring", "ImuData"),
                 ("imu_data_pinky", "ImuData"), ("emf_poses", "EmfPoseArray"),
                 ("tip_poses", "FingertipPoses"), ("hand_joint_angles", "HandJointAngles"),
                 ("hand_skeleton", "HandSkeleton")]


def test_streaming_resources_in_both_forms(glove, mgr):  # noqa: F811
    _, g = glove
    for accessor, dtype in GLOVE_STREAMS:
        both_forms(getattr(g, accessor), dtype)
    both_forms(mgr.tf, "FrameTransforms")


def test_point_cloud_and_zones_classes(sims, mgr):  # noqa: F811
    g = connect(mgr, sims("glove"), "glove")
    for accessor, dtype in (("tactile_zones", "TactileZones"),
                            ("tactile_point_cloud", "PointCloud")):
        both_forms(getattr(g, accessor), dtype)


def test_second_hand_streaming_resources(sims, mgr, tmp_path):  # noqa: F811
    doc = json.loads((ROOT / "sim" / "fixtures" / "hand2.json").read_text())
    sample = header(Writer()).varint(7).varint(2).raw(b"\x01\x02").bytes()
    fingers = ("thumb", "index", "middle", "ring", "pinky")
    doc["node_types"][0]["resources"] += [
        cycle(0x014F, f"fingertip/{f}/data", 40 + i, sample) for i, f in enumerate(fingers)]
    fixture = tmp_path / "hand2.json"
    fixture.write_text(json.dumps(doc))
    h = connect(mgr, sims("hand2", fixture=fixture), "hand2")
    assert type(h) is k.KivoHand2
    both_forms(h.imu, "ImuData")
    for f in fingers:
        both_forms(getattr(h, f"fingertip_{f}_data"), "FingertipSensorData")


def test_declared_type_against_the_class_type(glove):
    _, g = glove
    assert g.tactile_zones().subscribe().dtype == "u32"
    threads = threading.active_count()
    with pytest.raises(k.KivoException, match="(?i)mismatch"):
        g.tactile_zones().subscribe_with_callback(print)
    with pytest.raises(TypeError):
        g.imu_palm().subscribe_with_callback()
    assert threading.active_count() == threads


def test_a_callback_that_cannot_be_called_keeps_the_worker_going(glove):
    _, g = glove
    cb = g.imu_palm().subscribe_with_callback(5)
    eventually(lambda: cb.received_count >= 3, "no records")
    assert cb.is_active and cb.error_count == 0
    cb.close()


@pytest.mark.parametrize("call", [lambda r: r.subscribe(), lambda r: r.subscribe_with_callback(print)])
def test_tf_without_a_glove(mgr, call):  # noqa: F811
    with pytest.raises(k.KivoException, match="^Path not found: tf$"):
        call(mgr.tf())
