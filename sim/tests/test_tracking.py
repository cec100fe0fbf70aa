"""Judging a host's joint angles against the simulated hand's: which records count
and how the error is reckoned."""

import math
from types import SimpleNamespace

import pytest
from kivo_sim import hand_motion, tracking


def record(theta):
    """A HandJointAngles as the SDK gives it: the thumb's five angles, a finger's four
    then 0.0."""
    fingers = [SimpleNamespace(angles=list(theta[0:5]))]
    for o in (5, 9, 13, 17):
        fingers.append(SimpleNamespace(angles=list(theta[o:o + 4]) + [0.0]))
    return SimpleNamespace(fingers=fingers)


class Glove:
    """The simulator's control line and a subscription: the hand takes two answers to
    reach a posture; once it holds it, the host's first `lag` records still trail the
    move. Every other poll finds the queue empty."""

    def __init__(self, bias, lag):
        self.postures = hand_motion.postures()
        self.bias, self.lag = bias, lag
        self.posture, self.asked, self.trailing = None, 0, 0
        self.polls = 0

    def cmd(self, cmd, posture=None):
        assert cmd == "hand"
        if posture is not None:
            self.posture, self.asked, self.trailing = posture, 0, self.lag
        self.asked += 1
        state = "holding" if self.asked > 2 else "moving to"
        return {"posture": f"{state} {self.posture}",
                "theta": list(self.postures[self.posture].theta)}

    def recv(self):
        self.polls += 1
        if self.polls % 2:
            return None
        if self.asked <= 2 or self.trailing > 0:
            self.trailing -= self.asked > 2
            return record([9.0] * 21)
        held = self.postures[self.posture].theta
        return record([t + b for t, b in zip(held, self.bias)])


def test_the_error_is_the_mean_of_the_settled_records_against_the_held_angles():
    bias = [0.0] * 21
    bias[3], bias[8] = math.radians(4.0), math.radians(-3.0)  # thumb mcp, index dip
    glove = Glove(bias, lag=30)
    got = tracking.measure(glove, glove, ("fist", "open"), settle=40, window=5)
    assert list(got) == ["fist", "open"]
    for e in got.values():
        assert e.errors[3] == pytest.approx(4.0) and e.errors[8] == pytest.approx(-3.0)
        assert e.rms == pytest.approx(math.sqrt(25.0 / 21.0))
        assert e.worst_thumb == pytest.approx(4.0)


def test_a_record_that_settles_too_late_is_judged_as_it_is():
    glove = Glove([0.0] * 21, lag=60)  # the settling records alone do not reach the hand
    got = tracking.measure(glove, glove, ("flat",), settle=20, window=5)
    assert got["flat"].rms > 100.0


def test_no_records_is_a_timeout_not_a_hang():
    class Silent(Glove):
        def recv(self):
            return None

    glove = Silent([0.0] * 21, lag=0)
    with pytest.raises(TimeoutError):
        tracking.measure(glove, glove, ("open",), timeout_s=0.2)
