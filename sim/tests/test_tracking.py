"""Judging a host's joint angles against the simulated hand's: which records count
and how the error is reckoned."""

import math
from types import SimpleNamespace

import pytest
from kivo_sim import hand_motion, tracking


def record(seq, theta):
    """A HandJointAngles as the SDK gives it: the EMF frame it was solved from, the
    thumb's five angles, a finger's four then 0.0."""
    fingers = [SimpleNamespace(angles=list(theta[0:5]))]
    for o in (5, 9, 13, 17):
        fingers.append(SimpleNamespace(angles=list(theta[o:o + 4]) + [0.0]))
    return SimpleNamespace(header=SimpleNamespace(seq=seq), fingers=fingers)


class Glove:
    """The simulator's control line and a subscription: the hand takes two answers to
    reach a posture, and the simulator marks the frame it then sends; the host's
    records trail the frames sent by `lag`, and the tracking needs `converge` records
    of the held posture to reach it. Every other poll finds the queue empty."""

    def __init__(self, bias, lag, converge=0):
        self.postures = hand_motion.postures()
        self.bias, self.lag, self.converge = bias, lag, converge
        self.posture, self.asked, self.held_from = None, 0, None
        self.polls, self.seq = 0, 0

    def cmd(self, cmd, posture=None):
        assert cmd == "hand"
        if posture is not None:
            self.posture, self.asked, self.held_from = posture, 0, None
        self.asked += 1
        if self.asked == 3:
            self.held_from = self.seq + self.lag  # the frame being sent now
        state = "holding" if self.asked > 2 else "moving to"
        return {"posture": f"{state} {self.posture}", "holding_since_frame": self.held_from,
                "theta": list(self.postures[self.posture].theta)}

    def recv(self):
        self.polls += 1
        if self.polls % 2:
            return None
        self.seq += 1
        if self.held_from is None or self.seq < self.held_from + self.converge:
            return record(self.seq, [9.0] * 21)
        held = self.postures[self.posture].theta
        return record(self.seq, [t + b for t, b in zip(held, self.bias)])


@pytest.mark.parametrize("lag", [0, 30, 60])
def test_the_error_is_the_mean_of_the_records_of_held_frames_against_the_held_angles(lag):
    # However many records of earlier frames a loaded host still queues: more than
    # `settle` at 60.
    bias = [0.0] * 21
    bias[3], bias[8] = math.radians(4.0), math.radians(-3.0)  # thumb mcp, index dip
    glove = Glove(bias, lag=lag)
    got = tracking.measure(glove, glove, ("fist", "open"), settle=40, window=5)
    assert list(got) == ["fist", "open"]
    for e in got.values():
        assert e.errors[3] == pytest.approx(4.0) and e.errors[8] == pytest.approx(-3.0)
        assert e.rms == pytest.approx(math.sqrt(25.0 / 21.0))
        assert e.worst_thumb == pytest.approx(4.0)


def test_a_record_that_settles_too_late_is_judged_as_it_is():
    # The tracking reaches the hand only after more held frames than the settling allows.
    glove = Glove([0.0] * 21, lag=0, converge=30)
    got = tracking.measure(glove, glove, ("flat",), settle=20, window=5)
    assert got["flat"].rms > 100.0


def test_no_records_is_a_timeout_not_a_hang():
    class Silent(Glove):
        def recv(self):
            return None

    glove = Silent([0.0] * 21, lag=0)
    with pytest.raises(TimeoutError):
        tracking.measure(glove, glove, ("open",), timeout_s=0.2)
