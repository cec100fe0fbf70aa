"""KivoHand2's own members, joint and finger handles, parameter resources and
joint command stream, against the simulated second hand (sim/fixtures/hand2.json)."""

import math
import re
import struct

import pytest
from sim_devices import GET, connect, mgr, sims  # noqa: F401
from waiting import eventually

import kivo_sdk as k

from kivo_sim.wire import Reader, varint  # noqa: E402 (sim_devices puts sim/ on the path)

FINGERS = ["thumb", "index", "middle", "ring", "pinky"]
NODES = [f"{f}/S{j}" for f in FINGERS for j in range(1, 5)]
STREAM_CANCEL = 0x34
NAN, INF = float("nan"), float("inf")


def f32s(values) -> str:
    return (varint(len(values)) + b"".join(struct.pack("<f", v) for v in values)).hex()


class Hand:
    """A connected simulated second hand and the SETs its device accepted."""

    def __init__(self, sim, hand):
        self.sim, self.h = sim, hand
        self.seen = len(self.all_sets())

    def all_sets(self):
        return [(e["path"], e["hex"]) for e in self.sim.capture() if e.get("event") == "set"]

    def new_sets(self):
        got = self.all_sets()
        out, self.seen = got[self.seen:], len(got)
        return out


@pytest.fixture
def hand(sims, mgr):
    sim = sims("hand2")
    return Hand(sim, connect(mgr, sim, "hand2"))


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


# --- Masked actions and handles ---------------------------------------------------------------

ACTIONS = {  # member: (root resource, per-joint leaf, per-joint payload)
    "enable": ("motor_enable", "motor_enable", ""),
    "disable": ("motor_disable", "motor_disable", ""),
    "set_origin": ("set_origin", "od/aux/set_origin_ctrl", "01000000"),
    "clear_origin": ("clear_origin", "od/aux/set_origin_ctrl", "02000000"),
    "clear_fault": ("clear_fault", "clear_fault", ""),
}


@pytest.mark.parametrize("member", list(ACTIONS))
def test_masked_actions_write_the_root_or_the_selected_joints(hand, member):
    act = getattr(hand.h, member)
    root, leaf, payload = ACTIONS[member]
    assert act() is None
    assert hand.new_sets() == [(root, "")]
    act([0] * 5 + [1] + [0] * 14)
    assert hand.new_sets() == [(f"index/S2/{leaf}", payload)]
    act(None)
    assert hand.new_sets() == [(root, "")]
    act([0] * 20)
    assert hand.new_sets() == []
    act([True] * 20)
    assert hand.new_sets() == [(f"{n}/{leaf}", payload) for n in NODES]
    for bad in ([1] * 19, []):
        with raises(ValueError, f"invalid parameter: action mask expects 20 joints (flat-20), "
                                f"got {len(bad)}"):
            act(bad)
    with pytest.raises(TypeError, match="argument 'joints'"):
        act("11111")
    # The joint handle makes the same write.
    getattr(hand.h.joint(5), member)()
    assert hand.new_sets() == [(f"index/S2/{leaf}", payload)]


def test_a_failing_write_stops_the_walk_and_keeps_the_earlier_ones(hand):
    hand.sim.cmd(cmd="resource", path="index/S1/motor_disable", status=4)
    with pytest.raises(RuntimeError, match="^sdk error: "):
        hand.h.disable([1, 0, 1, 0, 1, 0, 1] + [0] * 13)
    assert hand.new_sets() == [("thumb/S1/motor_disable", ""), ("thumb/S3/motor_disable", "")]
    hand.h.emergency_stop()
    assert hand.new_sets() == [("emergency_stop", "")]


def test_joint_and_finger_handles(hand):
    h = hand.h
    j = h.joint(5)
    assert (j.index, j.label, repr(j)) == (5, "index_S2", "JointHandle('index_S2')")
    assert [x.label for x in h.joints()] == [n.replace("/", "_") for n in NODES]
    pinky = h.fingers()[4]
    assert [repr(f) for f in h.fingers()] == [f"FingerHandle('{f}')" for f in FINGERS]
    assert [x.index for x in pinky.joints()] == [16, 17, 18, 19]
    assert [pinky.j0().index, pinky.j3().index] == [16, 19]
    assert (j.effort_limit().get(), j.error_code().get()) == (2.5, 0x2105)
    sw = j.status_word().get()
    assert (sw.ext_state, sw.position_limit_active, sw.velocity_limit_active,
            sw.current_limit_active) == (2, True, True, True)
    assert [repr(x) for x in (j.effort_limit(), j.error_code(), j.status_word())] == [
        "JointEffortLimitResource", "JointErrorCodeResource", "JointStatusWordResource"]
    j.effort_limit().set(1.5)
    j.effort_limit().set(-0.0)
    assert hand.new_sets() == [("index/S2/effort_limit", struct.pack("<f", v).hex())
                               for v in (1.5, -0.0)]
    for v, text in ((-1.0, "-1"), (INF, "inf"), (NAN, "NaN"), (1e39, "inf")):
        with raises(ValueError,
                    f"invalid parameter: effort_limit must be a non-negative finite value, got {text}"):
            j.effort_limit().set(v)
    with pytest.raises(TypeError, match="argument 'limit'"):
        j.effort_limit().set("1")
    bad = h.joint(20)
    for call in (bad.enable, bad.disable, bad.clear_fault, bad.set_origin, bad.clear_origin,
                 bad.effort_limit().get, lambda: bad.effort_limit().set(1.0),
                 bad.error_code().get, bad.status_word().get):
        with raises(RuntimeError, "invalid joint index: 20 (valid: 0..=19)"):
            call()
    assert repr(bad).startswith("JointHandle(")
    assert hand.new_sets() == []


# --- Tactile status and fingertip info --------------------------------------------------------

def test_tactile_status_polls_until_the_state_is_known(hand, runs_beside):
    h, sim = hand.h, hand.sim
    for name in ("thumb", "Thumb", "THUMB"):
        st = h.tactile_status(name)
        assert (st.model, st.state) == (k.TactileType.Thumb, k.TactileState.Ready)
    with raises(ValueError, "invalid finger 'palm' (thumb|index|middle|ring|pinky)"):
        h.tactile_status("palm")
    sim.cmd(cmd="resource", path="index/tactile/tactile_state", script=["ff"] * 10 + ["01"])
    st = runs_beside(h.tactile_status, "index")  # the interpreter lock free while it polls
    assert (st.model, st.state) == (k.TactileType.Standard, k.TactileState.Calibrating)

    sim.cmd(cmd="resource", path="ring/tactile/tactile_state", hex="ff")
    gets = sim.received(GET)
    with raises(RuntimeError, "tactile status query timed out (state stayed Pending)"):
        h.tactile_status("ring")
    assert sim.received(GET) - gets == 50
    for path, value in (("middle/tactile/tactile_state", "02"), ("pinky/tactile/tactile_type", "02")):
        sim.cmd(cmd="resource", path=path, hex=value)
        with raises(RuntimeError, "tactile status returned invalid data"):
            h.tactile_status(path.split("/")[0])


def test_tactile_calibrate_runs_each_finger_in_order(hand):
    hand.h.tactile_calibrate()
    assert hand.new_sets() == [(f"{f}/tactile/tactile_calibrate", "01") for f in FINGERS]


def test_fingertip_info_is_read_chunk_by_chunk(hand):
    h, sim = hand.h, hand.sim
    info = h.get_fingertip_info(1)
    assert (info.header.seq, info.header.timestamp_us, info.header.frame_id) == (7, 123456,
                                                                                   "index_tip")
    assert (info.digest, info.model, info.device_type, info.rate_hz, info.format) == (
        0xDEADBEEF, "KT-FT-01", 3, 200.0, '{"n":16}')
    # Three chunks of at most 16 bytes, then the empty one that ends the transfer.
    assert [v for p, v in hand.new_sets()] == ["0100", "0110", "0120", "012a"]

    with pytest.raises(ValueError, match=r"^invalid parameter: decode SensorInfo: "):
        h.get_fingertip_info(2)  # no data: the first chunk is already empty
    with raises(ValueError, "invalid finger 5 (0..=4)"):
        h.get_fingertip_info(5)
    with pytest.raises(OverflowError):
        h.get_fingertip_info(256)
    chunks = {"request": "fingertip/info_req", "size": 16, "data": {"1": "00" * 20},
              "echo_offset": 1}
    sim.cmd(cmd="resource", path="fingertip/info_chunk", chunks=chunks)
    with raises(ValueError, "invalid parameter: info_chunk echo mismatch: got 1/1, want 1/0"):
        h.get_fingertip_info(1)


# --- Static helpers -----------------------------------------------------------------------------

def test_describe_error_reads_the_catalogue():
    d = k.KivoHand2.describe_error(0x2102)
    assert list(d) == ["code", "name", "severity", "clear_policy", "is_test", "desc", "cause",
                       "resolution"]
    assert d == {"code": 0x2102, "name": "Overcurrent", "severity": "ImmediateStop",
                 "clear_policy": "ManualClear", "is_test": False, "desc": "过流",
                 "cause": "相电流超过保护阈值", "resolution": "检查负载/接线，清错后重试"}
    assert k.KivoHand2.describe_error(0x9999) is None
    with pytest.raises(OverflowError):
        k.KivoHand2.describe_error(-1)
    rows = [d for d in map(k.KivoHand2.describe_error, range(0x10000)) if d is not None]
    assert len(rows) == 45
    severity = ["Warning", "DeferredStop", "ImmediateStop", "Fatal"]
    clear = ["AutoClear", "ManualClear", "NonClearable"]
    for r in rows:
        assert r["severity"] == severity[r["code"] >> 12], r
        assert r["clear_policy"] == clear[(r["code"] >> 8) & 0xF], r
        assert r["is_test"] == r["name"].startswith("Test"), r
        assert all(r[key] for key in ("desc", "cause", "resolution")), r
    assert sum(r["is_test"] for r in rows) == 7


def test_joint_id_from_bus_node():
    f = k.KivoHand2.joint_id_from_bus_node
    assert [f(0, 1), f(4, 5), f(1, 1), f(51, 1)] == [0, 24, 5, 255]
    with raises(ValueError, "node_id is 1-based; 0 is not a valid node"):
        f(2, 0)
    # Past 255 the id would wrap ((52, 1) to joint 4): refused instead.
    for bus, node in ((52, 1), (51, 2), (255, 5)):
        with raises(ValueError, f"joint id out of range: bus_id={bus} node_id={node}"):
            f(bus, node)
    with pytest.raises(OverflowError):
        f(256, 1)


# --- Hand-level parameter resources ---------------------------------------------------------

def test_device_effort_limit(hand):
    res, sim = hand.h.effort_limit(), hand.sim
    assert repr(res) == "DeviceEffortLimitResource"
    got = res.get()
    assert got[7] is None and got[:7] == [1.0 + 0.5 * i for i in range(7)]
    for value, written in ((1.5, [1.5] * 20), (2, [2.0] * 20), ([1.0] * 20, [1.0] * 20),
                           (-0.0, [-0.0] * 20), (list(range(20)), list(range(20)))):
        res.set(value)
        assert hand.new_sets() == [("effort_limit", f32s(written))]
    for value, text in (([1.0] * 19, "effort_limit expects 20 joints (flat-20), got 19"),
                        (INF, "effort_limit[0] must be a non-negative finite value, got inf"),
                        (-1.0, "effort_limit[0] must be a non-negative finite value, got -1"),
                        ([1.0] * 19 + [NAN],
                         "effort_limit[19] must be a non-negative finite value, got NaN")):
        with raises(ValueError, "invalid parameter: " + text):
            res.set(value)
    with raises(TypeError, "effort_limit.set expects a float (all joints) or a list[float] of 20 "
                           "(per-joint)"):
        res.set("1.5")
    assert hand.new_sets() == []
    sim.cmd(cmd="resource", path="effort_limit", hex=f32s([1.0] * 19))
    with raises(RuntimeError, "sdk error: Deserialization error: GET effort_limit: expected 20 "
                              "entries, got 19"):
        res.get()


def test_device_mit_params(hand):
    res, sim = hand.h.mit_params(), hand.sim
    got = res.get()
    assert got[3] is None and got[11] is None
    assert (got[0].kp, got[0].kd) == (5.0, 0.0)
    pairs = lambda ps: (varint(20) + b"".join(struct.pack("<ff", *p) for p in ps)).hex()  # noqa: E731
    for value, written in (((5.0, 0.1), [(5.0, 0.1)] * 20), ([(5.0, 0.1)] * 20, [(5.0, 0.1)] * 20),
                           (k.MitParam(2.0, 0.5), [(2.0, 0.5)] * 20)):
        res.set(value)
        assert hand.new_sets() == [("mit_params", pairs(written))]
    bundle = "MIT param must be a MitParam or a (kp, kd) tuple"
    for value in ([5.0, 0.1], (1.0, 2.0, 3.0), "ab"):
        with raises(TypeError, bundle):
            res.set(value)
    for value, text in (([(1.0, 0.1)] * 19, "mit_params expects 20 joints (flat-20), got 19"),
                        ([(1.0, 0.1)] * 19 + [(1.0, -0.5)],
                         "MitParam fields (kp, kd) must be non-negative"),
                        ((NAN, 0.1), "MitParam fields must be finite (no NaN/Infinity)")):
        with raises(ValueError, "invalid parameter: " + text):
            res.set(value)
    assert hand.new_sets() == []
    sim.cmd(cmd="resource", path="mit_params", hex=(varint(19) + bytes(8 * 19)).hex())
    with raises(RuntimeError, "sdk error: Deserialization error: GET mit_params: expected 20 "
                              "entries, got 19"):
        res.get()


def test_hand_level_and_path_named_resources(hand):
    h, sim = hand.h, hand.sim
    # Every node online, the five tactile slots too: only the joints count.
    assert h.online_joints_count().get() == 20
    assert h.handedness().get() == "right"
    sim.cmd(cmd="resource", path="handedness", hex="01")
    assert h.handedness().get() == "left"
    sim.cmd(cmd="resource", path="handedness", hex="00")
    with raises(RuntimeError, "device reports no left/right side (handedness=0; 0=generic, "
                              "1=left, 2=right)"):
        h.handedness().get()
    assert [repr(r) for r in (h.online_joints_count(), h.handedness(), h.mit_params())] == [
        "OnlineJointsCountResource", "HandednessResource", "DeviceMitParamsResource"]
    v = h.hw_version().get()
    assert (type(v), v.major, v.minor, v.patch) == (k.HwVersion, 1, 2, 3)
    diag = h.comm_diag().get()
    assert type(diag) is k.HandCommunicationDiagnostics and len(diag.fingers) == 5
    assert h.ip().get() == "192.168.1.50"
    h.ip().set("10.0.0.2")
    assert h.ip().get() == "10.0.0.2"
    with pytest.raises(TypeError, match="argument 'value'"):
        h.ip().set(5)
    hand.sim.cmd(cmd="resource", path="hw_version", status=3)
    with pytest.raises(k.KivoException):
        h.hw_version().get()


# --- Joint command publishing ----------------------------------------------------------------

def published(sim):
    """(seq, first position) of every joint command frame the device received."""
    out = []
    for e in sim.capture():
        if e.get("event") == "published":
            b = bytes.fromhex(e["hex"])
            r = Reader(b)
            seq = r.varint()
            out.append((seq, struct.unpack_from("<f", b, r.pos)[0]))
    return out


def test_joint_command_publisher_numbers_its_frames(hand):
    sim = hand.sim
    pub = hand.h.joint_command().publish()
    cmds = [k.JointCommand(0.0, 0.0, 0.0) for _ in range(20)]
    for i in range(3):
        pub.send([k.JointCommand(float(i), 0.5, 1.0)] + cmds[1:])
    eventually(lambda: len(published(sim)) == 3, "three published values")
    assert published(sim) == [(0, 0.0), (1, 1.0), (2, 2.0)]
    frame = bytes.fromhex([e for e in sim.capture() if e.get("event") == "published"][0]["hex"])
    assert frame[1:13] == struct.pack("<3f", 0.0, 0.5, 1.0) and len(frame) == 1 + 20 * 12

    with raises(ValueError, "joints must be 20 elements, got 19"):
        pub.send(cmds[:19])
    bad = cmds[:7] + [k.JointCommand(0.0, NAN, 0.0)] + cmds[8:]
    with raises(ValueError, "invalid parameter: joint_command joints[7].velocity must be finite "
                            "(no NaN/Infinity), got NaN"):
        pub.send(bad)
    with pytest.raises(TypeError, match="argument 'joints'"):
        pub.send("x" * 20)
    pub.send([k.JointCommand(-3.0, 0.0, 0.0)] + cmds[1:])  # refused sends took no number
    eventually(lambda: len(published(sim)) == 4, "four published values")
    assert published(sim)[3] == (3, -3.0)

    cancels = sim.received(STREAM_CANCEL)
    assert pub.close() is None and pub.close() is None
    with raises(RuntimeError, "publisher already closed"):
        pub.send(cmds)
    eventually(lambda: sim.received(STREAM_CANCEL) == cancels + 1, "the close's cancel")

    # A publisher dropped while open releases its stream once too.
    other = hand.h.joint_command().publish()
    other.send(cmds)
    eventually(lambda: len(published(sim)) == 5, "the fifth value")
    assert published(sim)[4][0] == 0  # its own numbering
    del other
    eventually(lambda: sim.received(STREAM_CANCEL) == cancels + 2, "the drop's cancel")
    assert len(published(sim)) == 5
