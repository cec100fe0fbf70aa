"""KivoHand's members that need no first hand, over a device of another kind
(the simulated glove), and its value classes. The first hand itself on the
device library's stand-in is tested in hand_class_test.cpp."""

import re

import pytest
from sim_devices import connect, mgr, sims  # noqa: F401

import kivo_sdk as k

COMPOSITE = ["enable()", "disable()", "clear_all_faults()", "set_all_effort_limit(1.0)",
             "get_all_effort_limit()", "get_soft_limits()", "get_all_diagnostics()",
             "read_joint_state()"]


def test_composite_methods_need_the_first_hand(sims, mgr):
    connect(mgr, sims("glove"), "glove")
    hand = k.KivoHand(mgr.get_device("glove"))
    for call in COMPOSITE:
        name = call.split("(")[0]
        with pytest.raises(RuntimeError,
                           match=f"^{re.escape(name)}\\(\\) requires a CppNative-backed device$"):
            eval(f"hand.{call}")
    # The argument is converted before the device is asked.
    with pytest.raises(TypeError, match="^argument 'amps'"):
        hand.set_all_effort_limit("x")
    with pytest.raises(TypeError, match="^argument 'filter'"):
        hand.realtime_controller(5.0)
    with pytest.raises(RuntimeError, match=re.escape(
            "realtime_controller requires a CppNative-backed device (this device's backend is "
            "not KivoHand CppNative)")):
        hand.realtime_controller(k.LowPass(5.0))
    # Handles touch no device.
    j = hand.joints()
    assert [x.index for x in j] == list(range(20))
    assert (j[0].label, j[5].label, j[19].label) == ("thumb_joint1", "index_joint2", "pinky_joint4")
    assert repr(j[5]) == "KivoHandJointHandle('index_joint2')"
    middle = hand.fingers()[2]
    assert (middle.name, repr(middle)) == ("middle", "KivoHandFingerHandle('middle')")
    assert [x.index for x in middle.joints()] == [8, 9, 10, 11]


def test_low_pass():
    assert [repr(k.LowPass(c)) for c in (5.0, 2.5, 1000, 0.1, 1e-7)] == [
        "LowPass(cutoff_hz=5)", "LowPass(cutoff_hz=2.5)", "LowPass(cutoff_hz=1000)",
        "LowPass(cutoff_hz=0.1)", "LowPass(cutoff_hz=0.0000001)"]
    assert k.LowPass(cutoff_hz=2.5).cutoff_hz == 2.5
    with pytest.raises(TypeError, match="^argument 'cutoff_hz'"):
        k.LowPass("5")
