"""Scripted motion of the hand wearing the simulated glove: named postures
(21 joint angles and the wrist's orientation), routines that move from
posture to posture and hold, and the hand's state at any time.

Moves ease in and out (smoothstep), so joint and wrist velocities are
continuous and the IMUs see no jolts. Routines loop.
"""

from __future__ import annotations

from dataclasses import dataclass

from . import hand_model as hm
from .rigid import mat_mul, quat_of, rot_rpy, slerp


@dataclass(frozen=True)
class Posture:
    theta: tuple                        # 21 joint angles, as hand_model orders them
    wrist: tuple = (0.0, 0.0, 0.0)      # roll, pitch, yaw of the wrist on top of the base


def _hand(thumb, fingers) -> tuple:
    out = list(thumb)
    for f in fingers:
        out += list(f)
    return tuple(out)


# Relaxed: the fingers slightly bent, the thumb away from the palm.
THUMB_REST = (0.0, 0.26, 0.0, 0.35, 0.17)
FINGER_REST = (0.26, 0.0, 0.35, 0.17)
# Pinches: the target finger curled, the thumb's tip on its tip.
PINCH_FINGER = (1.2, 0.0, 1.2, 0.6)


def _pinch(model: hm.HandModel, target: int) -> Posture:
    fingers = [PINCH_FINGER if k == target else FINGER_REST for k in range(1, 5)]
    return Posture(tuple(hm.solve_thumb_onto(model, _hand(THUMB_REST, fingers), target)))


def postures(model: hm.HandModel = hm.RIGHT_HAND) -> dict:
    """Every named posture of `model`'s hand."""
    out = {
        # Open with the thumb clearly away from the index finger: a hand's usual
        # start, and where the host settles which side of the transmitter each
        # coil is on.
        "open": Posture(_hand((0.0, 0.2, -0.45, 0.2, 0.1), [(0.12, 0.0, 0.15, 0.1)] * 4)),
        "fist": Posture(_hand((0.35, 0.45, -0.1, 0.8, 0.6),
                              [(1.45, 0.0, 1.45, 1.0), (1.5, 0.0, 1.5, 1.0),
                               (1.5, 0.0, 1.5, 1.0), (1.45, 0.0, 1.4, 1.0)])),
        "spread": Posture(_hand((0.0, 0.1, -0.9, 0.1, 0.05),
                                [(0.05, -0.3, 0.05, 0.02), (0.05, -0.05, 0.05, 0.02),
                                 (0.05, 0.15, 0.05, 0.02), (0.05, 0.4, 0.05, 0.02)])),
        # The calibration's poses: flat and together, four fingers bent 90
        # degrees at the knuckles with the rest straight, and the four pinches.
        "flat": Posture(_hand((0.0, 0.0, 0.0, 0.0, 0.0), [(0.0, 0.0, 0.0087, 0.0087)] * 4)),
        "table_top": Posture(_hand(THUMB_REST, [(1.5603, 0.0, 0.0105, 0.0105)] * 4)),
    }
    for k, name in enumerate(hm.FINGERS[1:], start=1):
        out[f"pinch_{name}"] = _pinch(model, k)
    for name, yaw in (("wave_left", 0.45), ("wave_right", -0.45)):
        out[name] = Posture(out["open"].theta, (0.0, 0.0, yaw))
    return out


@dataclass(frozen=True)
class Step:
    posture: str
    move_s: float   # time to reach the posture from the one before
    hold_s: float   # time held once reached


def _demo() -> list:
    pinches = [Step(f"pinch_{f}", 0.7, 0.8) for f in hm.FINGERS[1:]]
    waves = [Step("wave_left", 0.45, 0.0), Step("wave_right", 0.6, 0.0)] * 3
    return ([Step("open", 0.6, 1.0), Step("fist", 0.8, 1.0), Step("open", 0.8, 0.6)] + pinches
            + [Step("open", 0.7, 0.5), Step("spread", 0.7, 1.0), Step("open", 0.6, 0.3)] + waves
            + [Step("open", 0.45, 0.6)])


# The calibration run (host side) takes each pose in this order. For each it
# first waits for movement: the variance of a coil coordinate over 10 frames
# above 2e-5 m^2. Then, from that moment, a window of 20 frames (variance at
# most 2e-4 m^2) must fill, the pose must hold 1.0 s and it collects 1.0 s.
CALIBRATION_ORDER = ("pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "table_top",
                     "flat")
# How long the routine waits at the start for the run to subscribe.
CALIBRATION_LEAD_IN_S = 1.5
# Each pose's movement: through the open hand, then into the pose.
CALIBRATION_MOVE_S = (0.6, 0.7)
# Each pose's hold: the 0.4 s window, 1.0 s hold and 1.0 s collection after
# the movement ends, with a second to spare for late frames.
CALIBRATION_HOLD_S = 3.5


def _calibration() -> list:
    steps = [Step("open", 0.6, CALIBRATION_LEAD_IN_S)]
    for pose in CALIBRATION_ORDER:
        steps += [Step("open", CALIBRATION_MOVE_S[0], 0.0),
                  Step(pose, CALIBRATION_MOVE_S[1], CALIBRATION_HOLD_S)]
    # Back to the open hand, where the next cycle begins.
    return steps + [Step("open", CALIBRATION_MOVE_S[0], 1.0)]


ROUTINES = {"demo": _demo, "calibration": _calibration}

# The wrist's orientation in the world (z up) with the hand held out in front,
# palm down: the hand's -z (fingers) along the world's x, its +y (palm) down.
_BASE = (0.0, 0.0, -1.0, 1.0, 0.0, 0.0, 0.0, -1.0, 0.0)


def wrist_rotation(wrist_rpy: tuple) -> tuple:
    """The wrist's rotation in the world frame for a posture's wrist angles."""
    return mat_mul(rot_rpy(*wrist_rpy), _BASE)


def _ease(u: float) -> float:
    u = min(1.0, max(0.0, u))
    return u * u * (3.0 - 2.0 * u)


class HandState:
    __slots__ = ("theta", "wrist", "label")

    def __init__(self, theta: tuple, wrist: tuple, label: str) -> None:
        self.theta = theta      # 21 joint angles
        self.wrist = wrist      # wrist orientation in the world, quaternion
        self.label = label      # "moving to X" or "holding X"


class Motion:
    """A routine playing from a start time; `at(t)` is the hand then."""

    def __init__(self, model: hm.HandModel = hm.RIGHT_HAND, routine: str = "demo") -> None:
        self.model = model
        self.postures = postures(model)
        self.routine = ""
        self.steps: list = []
        self.t0 = 0.0
        self.origin: Posture | None = None
        self.start(routine, 0.0)

    def start(self, routine: str, t: float) -> None:
        """Plays `routine` from time t, moving there from the hand's state at t."""
        if routine not in ROUTINES:
            raise KeyError(f"no routine {routine!r}; known: {sorted(ROUTINES)}")
        self._play(routine, ROUTINES[routine](), t)

    def hold(self, posture: str, t: float) -> None:
        """Moves to one posture from time t and stays there."""
        if posture not in self.postures:
            raise KeyError(f"no posture {posture!r}; known: {sorted(self.postures)}")
        self._play(f"hold {posture}", [Step(posture, 0.5, 1e6)], t)

    def _play(self, name: str, steps: list, t: float) -> None:
        origin = None
        if self.steps:
            s = self.at(t)
            origin = Posture(s.theta, self._wrist_of(t))
        self.routine, self.steps, self.t0, self.origin = name, steps, t, origin

    @property
    def period(self) -> float:
        return sum(s.move_s + s.hold_s for s in self.steps)

    def _wrist_of(self, t: float) -> tuple:
        # The wrist angles at t, for a restart that continues from there.
        _, prev, step, u, _ = self._locate(t)
        a, b = prev.wrist, self.postures[step.posture].wrist
        return tuple(x + (y - x) * _ease(u) for x, y in zip(a, b))

    def _locate(self, t: float):
        """(cycle, previous posture, step, eased fraction of its move, phase)."""
        elapsed = max(0.0, t - self.t0)
        period = self.period
        cycle = int(elapsed // period)
        into = elapsed - cycle * period
        prev = self.origin if cycle == 0 and self.origin is not None else \
            self.postures[self.steps[-1].posture]
        for step in self.steps:
            span = step.move_s + step.hold_s
            if into < span or step is self.steps[-1]:
                if into < step.move_s:
                    return cycle, prev, step, into / step.move_s, "moving to"
                return cycle, prev, step, 1.0, "holding"
            into -= span
            prev = self.postures[step.posture]
        raise AssertionError("unreachable")

    def at(self, t: float) -> HandState:
        _, prev, step, u, phase = self._locate(t)
        goal = self.postures[step.posture]
        e = _ease(u)
        theta = tuple(a + (b - a) * e for a, b in zip(prev.theta, goal.theta))
        qa = quat_of(wrist_rotation(prev.wrist))
        qb = quat_of(wrist_rotation(goal.wrist))
        return HandState(theta, slerp(qa, qb, e), f"{phase} {step.posture}")


def timeline(routine: str) -> list:
    """(start, end, posture, phase) of each movement and hold of one cycle."""
    out, t = [], 0.0
    for step in ROUTINES[routine]():
        if step.move_s > 0:
            out.append((t, t + step.move_s, step.posture, "move"))
        t += step.move_s
        if step.hold_s > 0:
            out.append((t, t + step.hold_s, step.posture, "hold"))
        t += step.hold_s
    return out

