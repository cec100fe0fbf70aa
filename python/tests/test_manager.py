"""SdkManager methods that need no connected device."""

import pytest

import kivo_sdk as k

MANY = "Cannot specify more than one of 'sn', 'address', or 'handedness'"
NONE = "Must specify exactly one of 'sn', 'address', or 'handedness'"
EMPTY = "device_name is required and cannot be empty"


@pytest.fixture
def mgr():
    return k.SdkManager.instance()


@pytest.mark.parametrize("kwargs, exc, text", [
    # Wrong types, checked before any combination rule.
    (dict(sn=1, device_name="left_hand"), TypeError, "'sn'"),
    (dict(address=b"x", device_name="left_hand"), TypeError, "'address'"),
    (dict(handedness="left", device_name="left_hand"), TypeError, "'handedness'"),
    (dict(sn="a", address="b", handedness="left", device_name="x"), TypeError, "'handedness'"),
    (dict(sn="a", device_name=None), TypeError, "'device_name'"),
    (dict(sn="a", device_name="", options=1), TypeError, "'options'"),
    (dict(sn="a"), TypeError, "device_name"),
    (dict(sn="a", device_name="x", colour="red"), TypeError, "colour"),
    # The empty name before the target rule.
    (dict(sn="a", address="b", device_name=""), k.KivoException, EMPTY),
    (dict(device_name=""), k.KivoException, EMPTY),
    # Target combinations.
    (dict(sn="a", address="b", device_name="x"), k.KivoException, MANY),
    (dict(sn="", handedness=k.Handedness.Left, device_name="x"), k.KivoException, MANY),
    (dict(address="b", handedness=k.Handedness.Right, device_name="x"), k.KivoException, MANY),
    (dict(sn=None, address=None, handedness=None, device_name="x"), k.KivoException, NONE),
    (dict(device_name="x", options=k.ConnectOptions()), k.KivoException, NONE),
])
def test_connect_argument_errors(mgr, kwargs, exc, text):
    with pytest.raises(exc) as info:
        mgr.connect(**kwargs)
    assert type(info.value) is exc
    msg = str(info.value)
    assert msg == text if exc is k.KivoException else text in msg


def test_connect_takes_keywords_only(mgr):
    with pytest.raises(TypeError):
        mgr.connect("sn", "addr", None, "left_hand")


def test_nothing_connected(mgr):
    assert repr(mgr) == "SdkManager(connected_devices=0)"
    assert mgr.get_connected_devices() == []
    assert mgr.global_topics() == []
    assert mgr.get_all_topics() == []
    # Names are not validated here: a miss is None.
    for name in ["", "a/b", "left_hand"]:
        assert mgr.get_device(name) is None
    assert mgr.disconnect_all() is None


@pytest.mark.parametrize("call", [
    lambda m: m.get("left_hand.device_name"),
    lambda m: m.set("left_hand/sensor.gain", 1),
    lambda m: m.execute("left_hand/reboot"),
    lambda m: m.publish("left_hand/test_pub"),
])
def test_routing_without_devices(mgr, call):
    with pytest.raises(k.KivoException) as info:
        call(mgr)
    assert str(info.value) == "No connected devices"


@pytest.mark.parametrize("path, second", [
    ("/tf_static", "KivoException: Path not found: tf_static"),
    ("imu_data/palm", "KivoException: Path not found: imu_data/palm"),
    ("joint_states", "KivoException: Path not found: joint_states"),
    # A stream that is no family's bare name is unknown.
    ("example", "KivoException: Unknown resource: 'example'. Did you mean one of: [emf_poses, "
                "tf_static, tip_poses, hand_joint_angles, hand_skeleton, tactile_point_cloud, "
                "tactile_residual, tactile_binary]?"),
    # An embedded NUL stays in the text.
    ("/a\0b", "KivoException: Unknown resource: 'a\0b'. Did you mean one of: [emf_poses, "
               "tf_static, tip_poses, hand_joint_angles, hand_skeleton, tactile_point_cloud, "
               "tactile_residual, tactile_binary]?"),
    ("foo", "KivoException: Unknown resource: 'foo'. Did you mean one of: [emf_poses, tf_static, "
            "tip_poses, hand_joint_angles, hand_skeleton, tactile_point_cloud, tactile_residual, "
            "tactile_binary]?"),
])
def test_subscribe_falls_back_to_global_resources(mgr, path, second):
    with pytest.raises(k.KivoException) as info:
        mgr.subscribe(path)
    assert str(info.value) == (
        f"Failed to subscribe '{path}': not a valid device path "
        f"(KivoException: No connected devices), and not a known resource path ({second})")


@pytest.mark.parametrize("call", [
    lambda m: m.get(1), lambda m: m.subscribe(None), lambda m: m.get_device(3),
    lambda m: m.disconnect(b"x"),
])
def test_non_text_arguments(mgr, call):
    with pytest.raises(TypeError):
        call(mgr)
