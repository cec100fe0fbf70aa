"""How closely a host's hand tracking follows the simulated glove's hand: the
joint angles the host reports (`hand_joint_angles`) against the angles the
hand holds, posture by posture.

The host's records come through any object whose `recv()` returns the next
queued `HandJointAngles` record, or None when none is queued (a kivo_sdk
subscription does); a record has `header.seq`, the EMF frame it was solved
from, and `fingers`, five entries thumb first, each with `angles` (the
thumb's five, a finger's four then 0.0). The simulated device is driven
through its control lines (launcher.SimProcess.cmd), so this module needs
nothing beyond the simulator.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass

from .hand_model import OFFSETS, THETA_COUNT, side_angles

# The postures a check goes through, in this order.
POSTURES = ("open", "fist", "table_top", "pinch_index", "pinch_middle", "pinch_pinky", "flat",
            "spread")
# Records the tracking solves from frames of the held posture before it is
# judged (its solver starts each frame from the last one), then the records
# averaged.
SETTLE_FRAMES = 100
WINDOW_FRAMES = 25


def reported_angles(record) -> list:
    """The 21 angles of a `HandJointAngles` record, in the hand model's order."""
    out = []
    for k, finger in enumerate(record.fingers):
        out += list(finger.angles[:5 if k == 0 else 4])
    if len(out) != THETA_COUNT:
        raise ValueError(f"a HandJointAngles record of {len(record.fingers)} fingers")
    return out


@dataclass(frozen=True)
class PostureError:
    """The tracking's error in one posture, degrees: reported minus held."""

    posture: str
    errors: tuple  # 21, the hand model's order

    @property
    def rms(self) -> float:
        return math.sqrt(sum(e * e for e in self.errors) / len(self.errors))

    @property
    def worst_thumb(self) -> float:
        return max(abs(e) for e in self.errors[OFFSETS[0]:OFFSETS[1]])


def posture_error(posture: str, held, reported) -> PostureError:
    return PostureError(posture, tuple(math.degrees(r - h) for r, h in zip(reported, held)))


def _next(sub, deadline: float):
    while True:
        got = sub.recv()
        if got is not None:
            return got
        if time.monotonic() >= deadline:
            raise TimeoutError("no hand_joint_angles record")
        time.sleep(0.002)


def _next_held(sub, first: int, deadline: float):
    # Records solved from frames the hand made before it held still, which a
    # loaded host may still be queueing, say nothing of the posture.
    while (got := _next(sub, deadline)).header.seq < first:
        pass
    return got


def measure(sim, sub, postures=POSTURES, settle=SETTLE_FRAMES, window=WINDOW_FRAMES,
            timeout_s: float = 60.0) -> dict:
    """Moves the simulated hand through `postures` and judges the tracking in
    each: of the records solved from the EMF frames the simulator sent with
    the hand holding the posture (`holding_since_frame` on), once the
    tracking has had `settle` of them, the mean of the next `window` against
    the held angles (in the convention of the glove's side). Returns posture
    -> PostureError, in the order given."""
    out = {}
    for posture in postures:
        deadline = time.monotonic() + timeout_s
        sim.cmd(cmd="hand", posture=posture)
        while ((state := sim.cmd(cmd="hand"))["posture"] != f"holding {posture}"
               or state["holding_since_frame"] is None):
            _next(sub, deadline)
        held = side_angles(state["theta"], state.get("side", "right") == "right")
        first = state["holding_since_frame"]
        for _ in range(settle):
            _next_held(sub, first, deadline)
        records = [reported_angles(_next_held(sub, first, deadline)) for _ in range(window)]
        mean = [sum(column) / len(records) for column in zip(*records)]
        out[posture] = posture_error(posture, held, mean)
    return out
