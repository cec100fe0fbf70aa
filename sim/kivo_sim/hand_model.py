"""The hand inside the simulated glove: a right hand's bones and joints, where the
glove carries its EMF transmitter and receiver coils, and forward kinematics.

Frames follow the wrist frame of the SDK's hand models: origin at the wrist,
fingers along -z at zero angles, the palm facing +y, the thumb on +x. A finger
bends towards the palm for positive flexion. Lengths in metres, angles in
radians.

Joint angles come as 21 values, finger after finger: the thumb's cmc_rot (z),
cmc_flex (x), cmc_abd (y), mcp (x), ip (x); then index, middle, ring and pinky,
each mcp_flex (x), mcp_abd (y), pip (x), dip (x).
"""

from __future__ import annotations

import math
import random
from dataclasses import dataclass, replace

from .rigid import Pose, rot_axis, sub, norm

FINGERS = ("thumb", "index", "middle", "ring", "pinky")
THETA_COUNT = 21
# Where each finger's angles start in the 21 values.
OFFSETS = (0, 5, 9, 13, 17)


@dataclass(frozen=True)
class Finger:
    base: tuple           # first joint, in the wrist frame
    base_axes: str        # the axes of the joints at the base, in chain order
    bones: tuple          # base -> second joint -> third joint -> tip, along -z
    coil: Pose            # the receiver coil on the tip's frame
    limits: tuple         # (lower, upper) per joint angle


def _deg(lo: float, hi: float) -> tuple:
    return (math.radians(lo), math.radians(hi))


_THUMB_LIMITS = (_deg(-45, 45), _deg(-35, 50), _deg(-65, 60), _deg(-15, 100), _deg(-15, 95))
_FINGER_LIMITS = (_deg(-10, 89.5), _deg(-35, 45), _deg(0.5, 89.5), _deg(0.5, 89.5))
# The coils sit on the nail side, 15 mm back from the tip.
_NAIL_COIL = Pose.of((0.0, -0.005, 0.015))


@dataclass(frozen=True)
class HandModel:
    transmitter: Pose     # the EMF transmitter on the back of the hand, in the wrist frame
    fingers: tuple        # five Finger, thumb first

    def finger_angles(self, theta, k: int) -> tuple:
        n = len(self.fingers[k].base_axes) + 2
        return tuple(theta[OFFSETS[k]:OFFSETS[k] + n])


# An average adult right hand, with the glove's transmitter and coils where the
# glove carries them.
RIGHT_HAND = HandModel(
    transmitter=Pose.of((0.0019497655, -0.0480937577, -0.0545766063),
                        (0.3598447724, -0.2492104507, -0.0359838458)),
    fingers=(
        Finger((0.020587, 0.00844, -0.028893), "zxy", (0.040, 0.034, 0.030),
               Pose.of((-0.002, -0.003, 0.015), (0.0, 0.0, -0.4)), _THUMB_LIMITS),
        Finger((0.029434, -0.00587, -0.091917), "xy", (0.0441, 0.0228, 0.026), _NAIL_COIL,
               _FINGER_LIMITS),
        Finger((0.007462, -0.01046, -0.089544), "xy", (0.0455, 0.026, 0.0275), _NAIL_COIL,
               _FINGER_LIMITS),
        Finger((-0.013712, -0.007665, -0.084429), "xy", (0.0457, 0.026, 0.0268), _NAIL_COIL,
               _FINGER_LIMITS),
        Finger((-0.034001, -0.002269, -0.074281), "xy", (0.033, 0.018, 0.026), _NAIL_COIL,
               _FINGER_LIMITS),
    ),
)


@dataclass(frozen=True)
class Shape:
    """How a wearer's hand differs from the average one: its overall size, each
    finger's length and where the thumb's base sits. The glove fits the hand:
    its transmitter stays on the back of the hand (moving with the size), its
    coils on the nails (the same place on every tip)."""

    scale: float = 1.0          # every length of the hand, the transmitter's place with it
    lengths: tuple = (1.0,) * 5  # each finger's bones on top of that, thumb first
    thumb_base: tuple = (0.0, 0.0, 0.0)  # the thumb's base moved by this, mm, wrist frame

    def describe(self) -> dict:
        return {"scale": self.scale, "lengths": list(self.lengths),
                "thumb_base_mm": list(self.thumb_base)}


# A drawn hand stays within these: adult hands span about a fifth in size.
RANDOM_SCALE = (0.9, 1.1)
RANDOM_LENGTH = 0.05
RANDOM_THUMB_BASE_MM = 4.0


def random_shape(seed: int) -> Shape:
    """A plausible hand, the same for the same seed."""
    rng = random.Random(f"hand-shape/{seed}")
    return Shape(scale=rng.uniform(*RANDOM_SCALE),
                 lengths=tuple(1.0 + rng.uniform(-RANDOM_LENGTH, RANDOM_LENGTH) for _ in range(5)),
                 thumb_base=tuple(rng.uniform(-RANDOM_THUMB_BASE_MM, RANDOM_THUMB_BASE_MM)
                                  for _ in range(3)))


def parse_shape(text: str) -> Shape:
    """A shape from "key=value" items separated by commas: scale=0.9,
    lengths=1:1:1.05:1:1 (thumb first), thumb_base=5:0:0 (mm), seed=N (a drawn
    hand, the other items applied on top). An empty text is the average hand."""
    items = {}
    for item in filter(None, (x.strip() for x in text.split(","))):
        key, sep, value = item.partition("=")
        if not sep:
            raise ValueError(f"hand shape item {item!r}: expected key=value")
        items[key.strip()] = value.strip()
    shape = random_shape(int(items.pop("seed"))) if "seed" in items else Shape()

    def numbers(key: str, count: int) -> tuple:
        parts = items.pop(key).split(":")
        if len(parts) != count:
            raise ValueError(f"hand shape {key}: expected {count} numbers separated by ':'")
        return tuple(float(p) for p in parts)

    if "scale" in items:
        shape = replace(shape, scale=float(items.pop("scale")))
    if "lengths" in items:
        shape = replace(shape, lengths=numbers("lengths", 5))
    if "thumb_base" in items:
        shape = replace(shape, thumb_base=numbers("thumb_base", 3))
    if items:
        raise ValueError(f"hand shape: unknown item(s) {sorted(items)}; "
                         "known: scale, lengths, thumb_base, seed")
    if not 0.5 <= shape.scale <= 2.0 or not all(0.5 <= x <= 2.0 for x in shape.lengths):
        raise ValueError("hand shape: scale and lengths must lie within 0.5 and 2")
    return shape


def shaped(model: HandModel, shape: Shape) -> HandModel:
    """`model`'s hand with `shape` applied."""
    s = shape.scale
    fingers = []
    for k, f in enumerate(model.fingers):
        base = tuple(c * s for c in f.base)
        if k == 0:
            base = tuple(b + d / 1000.0 for b, d in zip(base, shape.thumb_base))
        bones = tuple(b * s * shape.lengths[k] for b in f.bones)
        fingers.append(replace(f, base=base, bones=bones))
    tx = model.transmitter
    return HandModel(transmitter=Pose(tx.rot, tuple(c * s for c in tx.pos)), fingers=tuple(fingers))


# Where a left glove carries its transmitter, as the right hand would wear it (the
# left hand, its mirror image, has it mirrored): a little off the right glove's place.
LEFT_GLOVE_TRANSMITTER = Pose.of((0.006932446, -0.0510058192, -0.0567050507),
                                 (0.2602074252, -0.1474555056, 0.0815365304))


def left_glove(model: HandModel, shape: "Shape | None" = None) -> HandModel:
    """`model` (a right hand) wearing the left glove's transmitter; its coil poses
    `mirrored` are the left hand's."""
    s = shape.scale if shape is not None else 1.0
    tx = LEFT_GLOVE_TRANSMITTER
    return replace(model, transmitter=Pose(tx.rot, tuple(c * s for c in tx.pos)))


# The finger pad's contact point on each tip frame (palm side, just behind the tip).
PAD = (0.0, 0.005, 0.002)


class FingerPose:
    """One finger's frames in the wrist frame: its four skeleton joints (base,
    second joint, third joint, tip) and its coil."""

    __slots__ = ("joints", "coil")

    def __init__(self, joints: list, coil: Pose) -> None:
        self.joints = joints
        self.coil = coil

    @property
    def tip(self) -> Pose:
        return self.joints[3]

    @property
    def pad(self) -> tuple:
        return self.tip.apply(PAD)


def finger_fk(model: HandModel, k: int, angles) -> FingerPose:
    f = model.fingers[k]
    nb = len(f.base_axes)
    t = Pose((1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0), f.base)
    for axis, a in zip(f.base_axes, angles[:nb]):
        t = t * Pose(rot_axis(axis, a))
    joints = [t]
    for bone, a in zip(f.bones[:2], angles[nb:nb + 2]):
        t = t * Pose(rot_axis("x", a), (0.0, 0.0, -bone))
        joints.append(t)
    t = t * Pose(pos=(0.0, 0.0, -f.bones[2]))
    joints.append(t)
    return FingerPose(joints, t * f.coil)


def hand_fk(model: HandModel, theta) -> list:
    """The five fingers' poses in the wrist frame."""
    return [finger_fk(model, k, model.finger_angles(theta, k)) for k in range(5)]


def coil_poses(model: HandModel, fingers: list) -> list:
    """The five coils in the transmitter's frame: what `emf_poses` reports."""
    tx = model.transmitter.inverse()
    return [tx * f.coil for f in fingers]


def mirrored(pose: Pose) -> Pose:
    """A pose of the right hand as the mirror-image left hand has it: through the
    XZ plane (y negated) of the frame it is given in."""
    r = pose.rot
    return Pose((r[0], -r[1], r[2], -r[3], r[4], -r[5], r[6], -r[7], r[8]),
                (pose.pos[0], -pose.pos[1], pose.pos[2]))


# The joints a mirror leaves alone: those about y (the abductions); the others turn
# the other way in the mirror-image hand.
_ABDUCTIONS = frozenset((2, 6, 10, 14, 18))


def side_angles(theta, right: bool) -> list:
    """The 21 angles in the convention of a hand model of that side: a left hand's
    model is the right one's mirror image, with the same joint axes, so its angles
    about x and z have the opposite signs."""
    return [a if right or i in _ABDUCTIONS else -a for i, a in enumerate(theta)]


def clamp_theta(model: HandModel, theta) -> list:
    out = list(theta)
    for k, f in enumerate(model.fingers):
        for j, (lo, hi) in enumerate(f.limits):
            i = OFFSETS[k] + j
            out[i] = min(hi, max(lo, out[i]))
    return out


def solve_thumb_onto(model: HandModel, theta, target: int, start=None) -> list:
    """The hand `theta` with the thumb's five angles moved so that its tip meets
    finger `target`'s tip (a pinch), staying inside the thumb's limits.

    A damped Gauss-Newton on the tip distance with a small pull towards `start`
    (the thumb's angles in `theta` when not given), which keeps the solution
    near a natural posture among the many that reach the point.
    """
    theta = list(theta)
    goal = finger_fk(model, target, model.finger_angles(theta, target)).tip.pos
    limits = model.fingers[0].limits
    x = list(start if start is not None else theta[0:5])
    ref = list(x)
    pull = 1e-3

    def residual(a):
        tip = finger_fk(model, 0, a).tip.pos
        return list(sub(tip, goal)) + [pull * (ai - ri) for ai, ri in zip(a, ref)]

    lam = 1e-3
    r = residual(x)
    cost = sum(v * v for v in r)
    for _ in range(200):
        jac = []
        for i in range(5):
            xi = list(x)
            xi[i] += 1e-6
            jac.append([(a - b) / 1e-6 for a, b in zip(residual(xi), r)])
        # Normal equations (J^T J + lam diag) step = -J^T r, 5 x 5.
        h = [[sum(jac[i][m] * jac[j][m] for m in range(len(r))) for j in range(5)] for i in range(5)]
        g = [sum(jac[i][m] * r[m] for m in range(len(r))) for i in range(5)]
        for i in range(5):
            h[i][i] += lam * (h[i][i] + 1e-12)
        step = _solve(h, [-v for v in g])
        cand = [min(hi, max(lo, xi + si)) for xi, si, (lo, hi) in zip(x, step, limits)]
        rc = residual(cand)
        cc = sum(v * v for v in rc)
        if cc < cost:
            x, r, cost = cand, rc, cc
            lam = max(lam / 3, 1e-9)
            if max(abs(s) for s in step) < 1e-10:
                break
        else:
            lam *= 4
            if lam > 1e9:
                break
    theta[0:5] = x
    return theta


def _solve(a: list, b: list) -> list:
    """Gaussian elimination with partial pivoting for a small dense system."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        if abs(m[c][c]) < 1e-300:
            continue
        for r in range(c + 1, n):
            f = m[r][c] / m[c][c]
            for k in range(c, n + 1):
                m[r][k] -= f * m[c][k]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        s = m[r][n] - sum(m[r][k] * x[k] for k in range(r + 1, n))
        x[r] = s / m[r][r] if abs(m[r][r]) > 1e-300 else 0.0
    return x


def tip_distance(fingers: list, a: int, b: int) -> float:
    return norm(sub(fingers[a].tip.pos, fingers[b].tip.pos))
