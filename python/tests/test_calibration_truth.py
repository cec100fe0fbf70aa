"""Calibration against a hand whose truth is known: the simulated glove worn by a
hand a tenth larger than the default model, its joint angles judged against the
hand's own before and after the calibration routine (bench/python_calibration.py
runs every posture and more hands)."""

import sys

import pytest

from sim_devices import ROOT, connect, mgr, sims  # noqa: F401

sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim import tracking  # noqa: E402

POSTURES = ("open", "fist", "pinch_index")


def judge(glove, sim):
    sub = glove.subscribe("hand_joint_angles")
    try:
        return tracking.measure(sim, sub, POSTURES, settle=50, window=10)
    finally:
        sub.close()


@pytest.mark.long
def test_calibrating_a_larger_hand_brings_the_joint_angles_to_it(sims, mgr):  # noqa: F811
    sim = sims("glove", hand="scale=1.1")
    glove = connect(mgr, sim, "glove")
    before = judge(glove, sim)
    user = mgr.create_user("Wearer")
    mgr.switch_user(user["user_id"])
    sim.cmd(cmd="hand", routine="calibration")
    glove.calibrate_blocking(timeout_s=240)
    after = judge(glove, sim)
    table = {p: (round(before[p].rms, 1), round(after[p].rms, 1)) for p in POSTURES}
    # The default model misses this hand by many degrees; the calibrated one follows
    # it closer in every posture, and in the open hand and the pinch to a few degrees
    # (what is left is the tracking's pull towards its rest pose and the fit's priors).
    for p in POSTURES:
        assert before[p].rms > 6.0 and after[p].rms < 0.8 * before[p].rms, table
    for p in ("open", "pinch_index"):
        assert after[p].rms < 6.5, table
