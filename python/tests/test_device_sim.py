"""Device handles and the manager's set of devices against simulated devices."""

import re

import pytest
from sim_devices import GET, SESSION_CLOSE, SET, TYPED, connect, mgr, sims  # noqa: F401

import kivo_sdk as k


@pytest.mark.parametrize("kind, cls", [("glove", k.KivoGlove), ("example", k.KivoDevice)])
def test_connect_gives_the_kind_class_listed_and_counted(sims, mgr, kind, cls):
    sim = sims(kind, fixture=TYPED)
    dev = connect(mgr, sim, "left_hand")
    assert type(dev) is cls
    assert (dev.device_name, dev.serial_number, dev.is_connected) == ("left_hand", "TYPD-SIM-0001", True)
    assert (dev.info.serial_number, dev.info.firmware_version) == ("TYPD-SIM-0001", "0.3.0")
    listed = mgr.get_connected_devices()
    assert [(n, type(d)) for n, d in listed] == [("left_hand", k.KivoDevice)]
    assert repr(listed[0][1]) == "KivoDevice(name='left_hand', sn='TYPD-SIM-0001', connected=true)"
    assert repr(mgr) == "SdkManager(connected_devices=1)"

    mgr.disconnect_all()
    assert mgr.get_connected_devices() == []
    assert repr(mgr) == "SdkManager(connected_devices=0)"
    assert len(sim.frames(SESSION_CLOSE)) == 1
    assert dev.is_connected is False and listed[0][1].is_connected is False


def test_device_disconnect_is_seen_by_every_handle(sims, mgr):
    sim = sims("example", fixture=TYPED)
    dev = connect(mgr, sim, "dev")
    other = mgr.get_device("dev")
    assert type(other) is k.KivoDevice and other.is_connected
    other.disconnect()
    assert not dev.is_connected
    assert repr(dev) == "KivoDevice(name='dev', sn='TYPD-SIM-0001', connected=false)"
    assert mgr.get_connected_devices() == [] and mgr.get_device("dev") is None
    assert len(sim.frames(SESSION_CLOSE)) == 1
    with pytest.raises(k.KivoException):
        dev.get("values.u8")


def test_get_device_looks_up_without_validating(sims, mgr):
    connect(mgr, sims("example", fixture=TYPED), "dev")
    assert mgr.get_device("dev").get("values.u8") == 200
    for name in ("", "a/b", "a.b", "nobody"):
        assert mgr.get_device(name) is None
    assert [n for n, _ in mgr.get_connected_devices()] == ["dev"]


def test_global_resource_objects(mgr):
    assert type(mgr.tf()) is k.TfResource
    assert type(mgr.tf_static()) is k.TfStaticResource
    assert mgr.tf() is not mgr.tf()


NOT_CONNECTED = "No connected devices"


def test_manager_paths_with_no_device(mgr):
    for call in (lambda: mgr.get("left_hand.values.u8"), lambda: mgr.get("bad"),
                 lambda: mgr.set(".x", 1), lambda: mgr.execute("left_hand/reboot"),
                 lambda: mgr.publish("x")):
        with pytest.raises(k.KivoException, match=f"^{NOT_CONNECTED}$"):
            call()


def one_of(names):
    return "[" + ", ".join(f'"{n}"' for n in names) + "]"


def test_manager_paths_with_one_and_two_devices(sims, mgr):
    left, right = sims("glove", fixture=TYPED), sims("example", serial="TYPD-SIM-0002", fixture=TYPED)
    connect(mgr, left, "left_hand")
    one = ["left_hand"]
    errors = [
        (mgr.get, "right_hand.values.u8", "Device 'right_hand' not found. Connected device: 'left_hand'"),
        (mgr.get, "left_hand/reboot",
         "Invalid path format 'left_hand/reboot': path with '/' must use 'node.param' format, "
         "e.g., 'device_name/node.param'"),
        (mgr.get, "left_hand",
         "Invalid path 'left_hand': path must start with device name followed by '.' or '/'"),
        (mgr.get, ".gain", "Invalid path format '.gain': path must start with device name"),
        (mgr.execute, "left_hand", "Invalid path 'left_hand': path must start with device name "
         f"followed by '/'. Connected devices: {one_of(one)}"),
        (mgr.execute, "//left_hand/reboot", "Invalid path '//left_hand/reboot': path must start "
         f"with device name followed by '/'. Connected devices: {one_of(one)}"),
    ]
    for method, path, text in errors:
        with pytest.raises(k.KivoException, match=f"^{re.escape(text)}$"):
            method(path)
    assert left.received(GET) == 0

    # Each form of the path reaches the device with the same rest.
    for path in ("left_hand.values.u8", "/left_hand.values.u8", "left_hand/values.u8"):
        assert mgr.get(path) == 200
    assert left.received(GET) == 3

    connect(mgr, right, "right_hand")
    both = [n for n, _ in mgr.get_connected_devices()]
    assert sorted(both) == ["left_hand", "right_hand"]
    with pytest.raises(k.KivoException, match=re.escape(
            f"Device 'third' not found. Connected devices: {one_of(both)}")):
        mgr.get("third.values.u8")
    mgr.set("right_hand.values.u16", 7)
    assert mgr.get("right_hand.values.u16") == 7
    assert (left.value_hex("values/u16"), right.value_hex("values/u16")) == ("e0d403", "07")
    assert left.received(GET) == 3 and right.received(GET) == 1
    assert repr(mgr) == "SdkManager(connected_devices=2)"


def test_topic_listings_with_two_gloves(sims, mgr):
    # The hand side makes a glove offer the global tf_static.
    first = connect(mgr, sims("glove", fixture=TYPED), "left_hand")
    connect(mgr, sims("glove", serial="TYPD-SIM-0002", fixture=TYPED), "right_hand")
    global_paths = [t.path for t in mgr.global_topics()]
    assert global_paths.count("tf_static") == 1
    assert len(set(global_paths)) == len(global_paths)
    device_topics = mgr.get_all_topics()
    assert {name for name, _ in device_topics} == {"left_hand", "right_hand"}
    assert not {t.path for _, t in device_topics} & set(global_paths)
    own = [t.path for t in first.topics()]
    assert "tf_static" not in own and "values/u32" in own
    assert own == [t.path for name, t in device_topics if name == "left_hand"]


def test_subscribe_falls_back_to_global_resources_only_when_the_split_fails(sims, mgr):
    sim = sims("glove", fixture=TYPED)
    connect(mgr, sim, "left_hand")
    split = ("KivoException: Invalid path 'foo': path must start with device name followed by "
             "'/'. Connected devices: [\"left_hand\"]")
    unknown = ("KivoException: Unknown resource: 'foo'. Did you mean one of: [emf_poses, "
               "tf_static, tip_poses, hand_joint_angles, hand_skeleton, tactile_point_cloud, "
               "tactile_residual, tactile_binary]?")
    text = (f"Failed to subscribe 'foo': not a valid device path ({split}), "
            f"and not a known resource path ({unknown})")
    with pytest.raises(k.KivoException, match=f"^{re.escape(text)}$"):
        mgr.subscribe("foo")
    # A device path goes to the device, and its error is raised as it comes.
    with pytest.raises(k.KivoException, match="^Resource not found: nothing$"):
        mgr.subscribe("left_hand/nothing")
    assert mgr.subscribe("left_hand/values/u32").stream_id != 0


def test_execute_runs_actions_and_refuses_internal_ones(sims, mgr):
    sim = sims("glove", fixture=TYPED)
    dev = connect(mgr, sim, "left_hand")
    with pytest.raises(PermissionError, match="^Operation 'upgrade' is not available$"):
        dev.execute("upgrade")
    assert sim.received(SET) == 0
    mgr.execute("left_hand/reboot")
    assert sim.received(SET) == 1 and sim.value_hex("reboot") == "01"


@pytest.mark.parametrize("path, second, meant", [
    # A device's stream written with a dot: the device path is suggested, and it subscribes.
    ("glove.hand_skeleton",
     "Unknown resource: 'glove.hand_skeleton'. Did you mean one of: [glove/hand_skeleton]?",
     "glove/hand_skeleton"),
    ("glove.imu_raw/palm",
     "Unknown resource: 'glove.imu_raw/palm'. Did you mean one of: [glove/imu_raw/palm]?",
     "glove/imu_raw/palm"),
    # A device's stream by its bare name: refused, with no error logged as if no device had it.
    ("hand_skeleton", "Path not found: hand_skeleton", None),
])
def test_subscribe_suggests_only_what_subscribes(sims, mgr, capfd, path, second, meant):
    connect(mgr, sims("glove"), "glove")
    k.set_log_level("warn")
    try:
        capfd.readouterr()
        with pytest.raises(k.KivoException) as info:
            mgr.subscribe(path)
        err = capfd.readouterr().err
    finally:
        k.set_log_level("info")
    assert str(info.value).endswith(f", and not a known resource path (KivoException: {second})")
    assert " ERROR " not in err, err
    if meant:
        mgr.subscribe(meant).close()
