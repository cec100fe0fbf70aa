"""The worn hand of the simulated glove: what every glove test downstream relies on.

The calibration routine is checked against the host's collection rules as written
out here (windows, thresholds, hold and collection times, the poses' constraints),
the IMUs against the motion they claim to measure, the tactile frames against the
sensor's layout.
"""

import math
import re
import struct
import time
from pathlib import Path

import pytest
from conftest import read_vi
from kivo_sim.launcher import SimProcess
from kivo_sim import fixture, hand_model, hand_motion
from kivo_sim.glove_physics import GRAVITY, ZONE_CELLS
from kivo_sim.rigid import mat_vec, norm, quat_conj, quat_mul, quat_of, rpy_of, sub, transpose

GLOVE = Path(__file__).resolve().parents[1] / "fixtures" / "glove.json"


def physics(seed=None):
    doc = fixture.json.loads(GLOVE.read_text())
    if seed is not None:
        doc["hand"]["seed"] = seed
    return fixture.from_dict(doc).physics


# --- the host's calibration collection, for timing ----------------------------------

FRAME_S = 0.02  # the glove's EMF frame period
MOVE_WINDOW, MOVE_VARIANCE = 10, 2e-5
STABLE_WINDOW, STABLE_VARIANCE = 20, 2e-4
HOLD_S, COLLECT_S = 1.0, 1.0
# (host pose name, the routine's posture, constraint); roll and yaw ranges as a right
# hand sees them.
POSES = [("pinch_index", "pinch_index", ("distance", 1)),
         ("pinch_middle", "pinch_middle", ("distance", 2)),
         ("pinch_ring", "pinch_ring", ("distance", 3)),
         ("pinch_pinky", "pinch_pinky", ("distance", 4)),
         ("four_finger_bend_90", "table_top", ("rpy", (45, 135), (-38, 50), (-40, 35))),
         ("flat_open", "flat", ("rpy", (-35, 40), (-30, 40), (-50, 30)))]


class Detector:
    def __init__(self, window, threshold):
        self.window, self.threshold, self.sets = window, threshold, []
        self.variance = math.inf

    def add(self, points):
        self.sets = (self.sets + [points])[-self.window:]
        if len(self.sets) < self.window:
            self.variance = math.inf
            return False
        self.variance = 0.0
        for i in range(len(points)):
            for axis in range(3):
                vals = [s[i][axis] for s in self.sets]
                mean = sum(vals) / len(vals)
                self.variance = max(self.variance, sum((v - mean) ** 2 for v in vals) / len(vals))
        return self.variance <= self.threshold


def constraint_ok(constraint, coils):
    if constraint[0] == "distance":
        return norm(sub(coils[0].pos, coils[constraint[1]].pos)) <= 0.05
    for c in coils[1:]:
        for value, (lo, hi) in zip((math.degrees(a) for a in rpy_of(c.rot)), constraint[1:]):
            if not lo <= value <= hi:
                return False
    return True


def collect(ph, t):
    """Runs the host's collection on the hand from time t; (pose, done time) per pose."""
    stable = Detector(STABLE_WINDOW, STABLE_VARIANCE)
    done = []
    for name, _, constraint in POSES:
        moving = Detector(MOVE_WINDOW, MOVE_VARIANCE)
        while True:
            moving.add([c.pos for c in ph.coils(t)])
            t += FRAME_S
            if moving.variance != math.inf and moving.variance > MOVE_VARIANCE:
                break
        stable = Detector(STABLE_WINDOW, STABLE_VARIANCE)
        hold = collecting = None
        while True:
            coils = ph.coils(t)
            ok = stable.add([c.pos for c in coils]) and constraint_ok(constraint, coils)
            if not ok:
                hold = collecting = None
            elif collecting is None:
                hold = t if hold is None else hold
                if t - hold >= HOLD_S:
                    collecting = t
            elif t - collecting >= COLLECT_S:
                done.append((name, t))
                break
            t += FRAME_S
            assert t < 120, f"{name} never completes"
    return done


@pytest.mark.parametrize("switch_at, run_at, restart", [
    (0.0, 0.0, True),    # the run's subscription opens the EMF stream: the routine restarts
    (3.0, 4.0, False),   # a stream already open (mid-fist); the run starts a second later
])
def test_the_calibration_routine_completes_each_pose_while_holding_it(switch_at, run_at, restart):
    ph = physics()
    ph.start("calibration", switch_at)
    if restart:
        ph.restart(run_at)
    t0 = run_at if restart else switch_at
    holds = {posture: (t0 + start, t0 + end)
             for start, end, posture, phase in hand_motion.timeline("calibration")
             if phase == "hold" and posture != "open"}
    done = collect(ph, run_at)
    assert [d[0] for d in done] == [p[0] for p in POSES]
    for (_, posture, _), (name, t) in zip(POSES, done):
        start, end = holds[posture]
        # Done while the pose is held, with half a second to spare for late frames.
        assert start < t <= end - 0.5, (name, start, t, end)


# --- IMUs ---------------------------------------------------------------------------


@pytest.mark.parametrize("part", ["palm", "thumb", "index"])
def test_imu_rates_integrate_to_the_motion_and_the_force_is_gravity_plus_motion(part):
    ph = physics()
    dt = 0.005
    q = quat_of(ph.imu_pose(part, 0.0).rot)
    steps = round(ph.motion.period / dt)
    for i in range(steps):
        t = i * dt
        gyro, force = ph.imu_sample(part, t + dt / 2)
        half = [0.5 * dt * w for w in gyro]
        angle = math.sqrt(sum(h * h for h in half))
        s = math.sin(angle) / angle if angle > 0 else 1.0
        q = quat_mul(q, (half[0] * s, half[1] * s, half[2] * s, math.cos(angle)))
        # What the accelerometer adds to gravity is the hand's own motion: never a jolt.
        rot = ph.imu_pose(part, t + dt / 2).rot
        gravity = mat_vec(transpose(rot), (0.0, 0.0, GRAVITY))
        assert norm(sub(force, gravity)) < 5.0, (part, t)
        if (i + 1) % 50 == 0:  # the integrated rates stay on the motion all along
            err = quat_mul(quat_conj(quat_of(ph.imu_pose(part, t + dt).rot)), q)
            assert math.degrees(2 * math.acos(min(1.0, abs(err[3])))) < 1.0, (part, t)
    # Held still, the accelerometer reads gravity alone.
    still = next(s for s, e, _, phase in hand_motion.timeline("demo") if phase == "hold") + 0.3
    _, force = ph.imu_sample(part, still)
    up = mat_vec(transpose(ph.imu_pose(part, still).rot), (0.0, 0.0, GRAVITY))
    assert norm(sub(force, up)) < 1e-3


# --- tactile -----------------------------------------------------------------------


def floats(p, pos):
    n, pos = read_vi(p, pos)
    return list(struct.unpack_from(f"<{n}f", p, pos)), pos + 4 * n


def header_end(p):
    _, pos = read_vi(p, 0)
    _, pos = read_vi(p, pos)
    n, pos = read_vi(p, pos)
    return pos + n


def test_tactile_zones_are_the_frame_in_the_real_layout_and_pinches_press_the_tips():
    assert [len(z) for z in ZONE_CELLS] == [308, 50, 45, 60, 54, 55]
    cells = [i for z in ZONE_CELLS for i in z]
    assert len(set(cells)) == len(cells) == 572 and max(cells) < 24 * 31

    ph = physics()
    for posture, pressed in [("open", set()), ("pinch_ring", {1, 4}), ("pinch_index", {1, 2})]:
        ph.hold(posture, 0.0)
        frame, _ = floats(ph.tactile_frame(7, 2.0, 123), header_end(ph.tactile_frame(7, 2.0, 123)))
        zones_bytes = ph.tactile_zones(7, 2.0, 123)
        pos, zones = header_end(zones_bytes), []
        for _ in range(6):
            z, pos = floats(zones_bytes, pos)
            zones.append(z)
        assert pos == len(zones_bytes) and len(frame) == 744
        assert min(frame) >= 0.0
        for k, (zone, idx) in enumerate(zip(zones, ZONE_CELLS)):
            assert zone == [frame[i] for i in idx]
            assert (max(zone) > 0.5) == (k in pressed), (posture, k, max(zone))


def test_values_are_deterministic_under_a_seed():
    a, b, c = physics(5), physics(5), physics(6)
    for gen in ("hand_emf", "tactile"):
        assert a.value(gen, {}, 3, 1.25, 99) == b.value(gen, {}, 3, 1.25, 99)
        assert a.value(gen, {}, 3, 1.25, 99) != c.value(gen, {}, 3, 1.25, 99)
    spec = {"part": "index"}
    assert a.value("hand_imu", spec, 3, 1.25, 99) == b.value("hand_imu", spec, 3, 1.25, 99)


def test_fingertips_sit_where_a_hand_holds_them_in_every_posture():
    for name, posture in hand_motion.postures().items():
        fingers = hand_model.hand_fk(hand_model.RIGHT_HAND, posture.theta)
        coils = hand_model.coil_poses(hand_model.RIGHT_HAND, fingers)
        assert all(0.05 <= norm(c.pos) <= 0.25 for c in coils), name
        if name.startswith("pinch_"):
            target = hand_model.FINGERS.index(name.removeprefix("pinch_"))
            assert hand_model.tip_distance(fingers, 0, target) < 1e-4, name


# --- the wearer's hand ----------------------------------------------------------------

# The hands the calibration check uses (bench/python_calibration.py), and a drawn one.
SHAPES = ["", "scale=0.9", "scale=1.1", "thumb_base=3:0:4", "seed=4"]


@pytest.mark.parametrize("text, shape", [
    ("", hand_model.Shape()),
    ("scale=0.9", hand_model.Shape(scale=0.9)),
    (" lengths=1:1.1:1:1:0.9 , thumb_base=3:0:-4",
     hand_model.Shape(lengths=(1.0, 1.1, 1.0, 1.0, 0.9), thumb_base=(3.0, 0.0, -4.0))),
    ("seed=3,scale=1.05", hand_model.Shape(1.05, hand_model.random_shape(3).lengths,
                                           hand_model.random_shape(3).thumb_base)),
])
def test_a_hand_shape_reads_from_its_text(text, shape):
    assert hand_model.parse_shape(text) == shape


@pytest.mark.parametrize("text, error", [
    ("scale", "expected key=value"), ("size=2", "unknown item(s) ['size']"),
    ("lengths=1:1:1", "expected 5 numbers"), ("thumb_base=1:2", "expected 3 numbers"),
    ("scale=0.2", "within 0.5 and 2"), ("scale=big", "could not convert"),
])
def test_a_bad_hand_shape_is_refused_with_its_reason(text, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        hand_model.parse_shape(text)


def test_a_drawn_hand_is_plausible_and_the_same_for_its_seed():
    shapes = [hand_model.random_shape(seed) for seed in range(50)]
    assert hand_model.random_shape(7) == shapes[7] != shapes[8]
    for s in shapes:
        assert 0.9 <= s.scale <= 1.1 and all(0.95 <= x <= 1.05 for x in s.lengths)
        assert all(abs(d) <= 4.0 for d in s.thumb_base)
    assert len({s.scale for s in shapes}) == 50


def test_a_shaped_hand_changes_its_bones_bases_and_transmitter_but_not_the_coils_places():
    base = hand_model.RIGHT_HAND
    shape = hand_model.Shape(scale=1.1, lengths=(1.0, 0.9, 1.0, 1.0, 1.2),
                             thumb_base=(3.0, 0.0, 4.0))
    hand = hand_model.shaped(base, shape)
    for k, (f, g) in enumerate(zip(base.fingers, hand.fingers)):
        assert g.bones == pytest.approx([b * 1.1 * shape.lengths[k] for b in f.bones])
        moved = (0.003, 0.0, 0.004) if k == 0 else (0.0, 0.0, 0.0)
        assert g.base == pytest.approx([1.1 * b + d for b, d in zip(f.base, moved)])
        assert (g.coil.pos, g.coil.rot, g.base_axes, g.limits) == \
            (f.coil.pos, f.coil.rot, f.base_axes, f.limits)
    assert hand.transmitter.pos == pytest.approx([1.1 * c for c in base.transmitter.pos])
    assert hand.transmitter.rot == base.transmitter.rot
    # With every angle at 0 the index coil sits where the longer finger ends.
    tip = hand_model.hand_fk(hand, [0.0] * 21)[1].coil.pos
    index = base.fingers[1]
    assert tip[2] == pytest.approx(1.1 * (index.base[2] - 0.9 * sum(index.bones)) + 0.015)


@pytest.mark.parametrize("shape", SHAPES)
def test_every_checked_hand_pinches_and_completes_the_calibration_routine(shape):
    ph = physics()
    ph.set_shape(hand_model.parse_shape(shape))
    for name, posture in hand_motion.postures(ph.model).items():
        fingers = hand_model.hand_fk(ph.model, posture.theta)
        assert all(0.05 <= norm(c.pos) <= 0.25 for c in hand_model.coil_poses(ph.model, fingers))
        if name.startswith("pinch_"):
            target = hand_model.FINGERS.index(name.removeprefix("pinch_"))
            assert hand_model.tip_distance(fingers, 0, target) < 1e-4, (shape, name)
    ph.start("calibration", 0.0)
    assert [d[0] for d in collect(ph, 0.0)] == [p[0] for p in POSES]


def test_the_hand_option_dresses_the_simulated_glove():
    with SimProcess(kind="glove", extra=["--hand", "scale=0.9"]) as sim:
        state = sim.cmd(cmd="hand", posture="pinch_index")
        assert state["shape"] == {"scale": 0.9, "lengths": [1.0] * 5, "thumb_base_mm": [0.0] * 3}
        deadline = time.monotonic() + 20
        while state["posture"] != "holding pinch_index":
            assert time.monotonic() < deadline, state
            state = sim.cmd(cmd="hand")
        # The smaller hand's pinch, not the average one's.
        small = hand_model.shaped(hand_model.RIGHT_HAND, hand_model.Shape(scale=0.9))
        assert state["theta"] == pytest.approx(hand_motion.postures(small)["pinch_index"].theta)
        assert state["theta"] != list(hand_motion.postures()["pinch_index"].theta)
    with pytest.raises(RuntimeError, match="--hand: hand shape: scale and lengths"):
        SimProcess(kind="glove", extra=["--hand", "scale=3"])


def test_a_left_glove_is_worn_by_the_mirror_image_of_the_right_hand():
    ph = physics()
    ph.hold("pinch_middle", 0.0)
    right = ph.coils(2.0)
    ph.fixture.by_path("hand_side").value = b"\x04left"
    left = ph.coils(2.0)
    assert ph.describe(2.0)["side"] == "left"
    # The left glove's transmitter is where the SDK's built-in left hand model has it.
    mount = hand_model.mirrored(hand_model.LEFT_GLOVE_TRANSMITTER)
    assert mount.pos == pytest.approx((0.0069324460, 0.0510058192, -0.0567050507))
    assert rpy_of(mount.rot) == pytest.approx((-0.2602074252, -0.1474555056, -0.0815365304))
    # Its coils, mirrored back, are the right hand's seen from that transmitter.
    worn = hand_model.coil_poses(hand_model.left_glove(ph.model), ph.state(2.0)[1])
    for a, b in zip(left, worn):
        back = hand_model.mirrored(a)
        assert back.pos == pytest.approx(b.pos) and back.rot == pytest.approx(b.rot)
    assert [c.pos[1] for c in left] != pytest.approx([c.pos[1] for c in right])
    # Its angles, as a left hand's model counts them: flexion the other way.
    theta = hand_motion.postures()["fist"].theta
    flipped = hand_model.side_angles(theta, right=False)
    assert flipped[3] == -theta[3] and flipped[2] == theta[2] and flipped[6] == theta[6]
    assert hand_model.side_angles(theta, right=True) == list(theta)


def test_the_first_emf_frame_sent_with_the_hand_held_still_is_marked():
    # The hand moves for half a second into a held posture; frames every 20 ms.
    ph = physics()
    ph.hold("fist", 0.0)
    marks = []
    for n in range(40):
        t = n * FRAME_S
        ph.emf_frame(n, t, 0)
        marks.append(ph.describe(t + FRAME_S / 2)["holding_since_frame"])
    first = next(n for n in range(40) if ph.motion.at(n * FRAME_S).label == "holding fist")
    assert marks == [None] * first + [first] * (40 - first)
    # A new posture: nothing is held until its first held frame.
    ph.hold("open", 1.0)
    assert ph.describe(1.0)["holding_since_frame"] is None
    ph.emf_frame(40, 1.0, 0)
    assert ph.describe(1.01)["holding_since_frame"] is None
