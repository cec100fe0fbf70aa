"""The simulated glove through the SDK: its EMF field solves back to the scripted coil
poses, the joint angles and the skeleton follow the hand, every tactile stream flows,
and a calibration against its routine writes the user's hand model."""

import math
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from sim_devices import ROOT, connect, mgr, sims  # noqa: F401
from waiting import eventually

from kivo_sim import emf_field, fixture, hand_model, hand_motion, tracking, values  # noqa: E402

HAND = hand_model.RIGHT_HAND
POSTURES = hand_motion.postures()


def recv(sub, what="a value"):
    return eventually(sub.recv, what)


def flexion(value) -> list:
    """Each finger's bend in radians: the thumb's mcp and ip, a finger's mcp, pip and dip."""
    thumb, *fingers = value.fingers
    return [thumb.angles[3] + thumb.angles[4]] + \
        [f.angles[0] + f.angles[2] + f.angles[3] for f in fingers]


def scripted_flexion(theta) -> list:
    return [theta[3] + theta[4]] + [theta[o] + theta[o + 2] + theta[o + 3] for o in (5, 9, 13, 17)]


def angle_deg(q, quat) -> float:
    d = abs(q.x * quat[0] + q.y * quat[1] + q.z * quat[2] + q.w * quat[3])
    return math.degrees(2 * math.acos(min(1.0, d)))


def test_the_solver_recovers_the_scripted_coil_poses_and_the_skeleton_the_hand(sims, mgr):  # noqa: F811
    sim = sims("glove")
    sim.cmd(cmd="streams", on=False)  # only the frames pushed below
    glove = connect(mgr, sim, "glove")
    poses = glove.subscribe("emf_poses")
    angles = glove.subscribe("hand_joint_angles")
    skeleton = glove.subscribe("hand_skeleton")
    eventually(lambda: any(s["path"] == "emf_raw_data" for s in sim.cmd(cmd="state")["streams"]),
               "the EMF stream to open")
    channels = fixture.load(ROOT / "sim" / "fixtures" / "glove.json").physics.channels()
    seq = 0
    # The open hand first: the host takes the first frame to settle the coils' sides.
    for name in ("open", "fist", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                 "spread", "table_top", "flat"):
        theta = POSTURES[name].theta
        coils = hand_model.coil_poses(HAND, hand_model.hand_fk(HAND, theta))
        raw = emf_field.raw_values(coils, channels, True, (1.03, 0.96, 1.0), (0.4, -0.7, 1.1))
        for _ in range(8):  # the IK starts from its previous solution: let it settle
            seq += 1
            sim.cmd(cmd="push", path="emf_raw_data", hex=values.emf_raw_data(seq, seq, raw).hex())
            solved, joints, skel = recv(poses, name), recv(angles, name), recv(skeleton, name)
        assert solved.header.seq == joints.header.seq == seq
        for k, (got, coil) in enumerate(zip(solved.poses, coils)):
            err_mm = 1000 * math.dist(got.pose.position, coil.pos)
            assert err_mm < 0.5 and got.confidence > 0.99, (name, k, err_mm, got.confidence)
            assert angle_deg(got.pose.orientation, coil.quat) < 0.5, (name, k)
        # The IK leans towards its rest pose: the bends come out within 20 degrees, the
        # skeleton's fingertips within a few millimetres of the hand's.
        for k, (got, want) in enumerate(zip(flexion(joints), scripted_flexion(theta))):
            assert abs(got - want) < 0.35, (name, k, got, want)
        for k, finger in enumerate(hand_model.hand_fk(HAND, theta)):
            err_mm = 1000 * math.dist(skel.joints[4 + 4 * k].pose.position, finger.tip.pos)
            assert err_mm < 6.0, (name, k, err_mm)
    for sub in (poses, angles, skeleton):
        sub.close()


def test_the_default_glove_moves_like_a_worn_hand(sims, mgr):  # noqa: F811
    sim = sims("glove")
    glove = connect(mgr, sim, "glove")
    poses = glove.subscribe("emf_poses")
    frames = [recv(poses)]

    def five_seconds():
        while (item := poses.recv()) is not None:
            frames.append(item)
        return frames[-1].header.timestamp_us - frames[0].header.timestamp_us >= 5_000_000

    eventually(five_seconds, "5 s of EMF poses", timeout=60)
    poses.close()
    for f in frames:
        assert len(f.poses) == 5
        for p in f.poses:
            assert 0.05 <= math.hypot(*p.pose.position) <= 0.25 and p.confidence > 0.9, p
    for k in range(5):  # every coil moved
        xs = [f.poses[k].pose.position for f in frames]
        assert max(math.dist(xs[0], x) for x in xs) > 0.02, k

    angles = glove.subscribe("hand_joint_angles")
    skeleton = glove.subscribe("hand_skeleton")

    def tips_from_wrist():
        latest = recv(skeleton)
        while (item := skeleton.recv()) is not None:
            latest = item
        return [math.hypot(*latest.joints[i].pose.position) for i in (4, 8, 12, 16, 20)]

    reach = {}
    for posture, bent in (("fist", True), ("open", False)):
        sim.cmd(cmd="hand", posture=posture)
        eventually(lambda: (value := angles.recv()) is not None and all(
            (b > 1.0 if k == 0 else b > 3.0) if bent else b < 0.8
            for k, b in enumerate(flexion(value))), f"every finger {posture}")
        reach[posture] = tips_from_wrist()
    # The skeleton's fingertips come back towards the wrist in a fist.
    for k in range(1, 5):
        assert reach["open"][k] - reach["fist"][k] > 0.04, (k, reach)
    angles.close()
    skeleton.close()


@pytest.mark.long
def test_a_left_glove_follows_its_hand_as_a_right_glove_follows_its_own(sims, mgr):  # noqa: F811
    # The left hand is the right one's mirror image, its glove's transmitter mirrored from
    # where the built-in left model has it: the SDK's left path (mirrored limits and rest
    # pose, the mirrored built-in model, the emf_poses side rules) must track it as closely.
    errors = {}
    for side, serial in (("right", None), ("left", "KG1K-SIM-0002")):
        sim = sims("glove", serial=serial)
        if side == "left":
            sim.cmd(cmd="resource", path="hand_side", hex=values.encode_value(12, "left").hex())
        glove = connect(mgr, sim, side)
        assert glove.get("hand_side") == side
        sub = glove.subscribe("hand_joint_angles")
        errors[side] = tracking.measure(sim, sub, ("open", "fist", "pinch_index"), settle=50,
                                        window=10)
        sub.close()
    for posture, right in errors["right"].items():
        left = errors["left"][posture]
        assert abs(left.rms - right.rms) < 1.0 and abs(left.worst_thumb - right.worst_thumb) < 1.0, \
            (posture, left, right)


def test_every_tactile_stream_of_the_default_glove_delivers(sims, mgr):  # noqa: F811
    glove = connect(mgr, sims("glove"), "glove")
    subs = {name: glove.subscribe(name) for name in (
        "tactile", "tactile_zones", "tactile_residual", "tactile_binary", "tactile_point_cloud")}
    got = {name: recv(sub, name) for name, sub in subs.items()}
    assert len(got["tactile"].data) == 744
    zones = got["tactile_zones"]
    assert [len(getattr(zones, z)) for z in ("palm", "thumb", "index", "middle", "ring",
                                             "pinky")] == [308, 50, 45, 60, 54, 55]
    # Without a contact model: no residual and no contact anywhere (no reading is negative).
    assert list(got["tactile_residual"].data) == [0.0] * 744
    assert list(got["tactile_binary"].data) == [0.0] * 744
    assert len(got["tactile_point_cloud"].data) == 526 * 16
    for sub in subs.values():
        sub.close()


@pytest.mark.long
def test_calibration_runs_the_routine_to_the_users_hand_model(sims, mgr, tmp_path):  # noqa: F811
    sim = sims("glove")
    glove = connect(mgr, sim, "glove")
    user = mgr.create_user("Wearer")
    mgr.switch_user(user["user_id"])
    sim.cmd(cmd="hand", routine="calibration")
    states = []
    summary = glove.calibrate_blocking(timeout_s=240, on_feedback=lambda e: states.append(
        (e.get("step_name"), e.get("state"))))
    assert summary["poses_collected"] == 6 and summary["hand_side"] == "right"
    # A pose's collection keeps every frame of a second: about 50 from the simulator, fewer when
    # a loaded machine slows it. 20 is 40 % of its rate, and fails a collection cut short.
    assert all(n >= 20 for n in summary["frames_per_pose"].values()), summary
    assert [s for s in dict.fromkeys(states) if s[1] == "done"] == [
        (p, "done") for p in ("pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                              "four_finger_bend_90", "flat_open")]
    model = Path(summary["calibrated_urdf"])
    assert model.is_file()
    # The fit found the simulated hand: the index finger's bones, for one.
    joints = {j.get("name"): j for j in ET.parse(model).getroot().iter("joint")}
    for joint, bone in (("index_finger_pip", 0), ("index_finger_dip", 1),
                        ("index_finger_tip_fixed", 2)):
        z = float(joints[joint].find("origin").get("xyz").split()[2])
        assert abs(-z - HAND.fingers[1].bones[bone]) < 0.003, joint
    exported = mgr.export_user_data(user["user_id"], str(tmp_path / "wearer.zip"))
    assert {c["name"]: c["state"] for c in exported["components"]} == {
        "hand_model.left": "missing", "hand_model.right": "present"}
