"""RetargetSession: MediaPipe keypoints to joint angles from Python."""

import math
import re

import numpy as np
import pytest

import kivo_sdk as k

ALGO = "Algorithm error: retargeting: "


def hand_frame(curl=0.3):
    """21 MediaPipe landmarks of an open right hand (metres), fingers curled by `curl`."""
    points = [(0.0, 0.0, 0.0)]
    bases = [(-0.03, 0.03), (-0.02, 0.09), (0.0, 0.095), (0.02, 0.09), (0.035, 0.08)]
    lengths = [0.035, 0.03, 0.025, 0.02]
    for f, (bx, by) in enumerate(bases):
        x, y, z = bx, by, 0.0
        points.append((x, y, z)) if f else points.append((x * 0.6, y * 0.5, 0.0))
        angle = 0.0
        for seg in lengths[:3]:
            angle += curl
            y += seg * math.cos(angle)
            z -= seg * math.sin(angle)
            x += -0.01 if f == 0 else 0.0
            points.append((x, y, z))
    return np.array(points, dtype=np.float64)


def test_for_hand_checks_its_argument_classes():
    with pytest.raises(TypeError, match=re.escape(
            "argument 'hand_model': 'int' object cannot be cast as 'HandModel'")) as e:
        k.RetargetSession.for_hand(1, k.Handedness.Left)
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(TypeError, match=re.escape(
            "argument 'side': 'HandModel' object cannot be cast as 'Handedness'")):
        k.RetargetSession.for_hand(k.HandModel.KivoHand, k.HandModel.KivoHand)
    with pytest.raises(TypeError):
        k.RetargetSession()
    assert k.RetargetSession.for_hand.__text_signature__ == "($cls, hand_model, side)"


@pytest.mark.parametrize("model", [k.HandModel.KivoHand, k.HandModel.KivoHand2])
@pytest.mark.parametrize("side", [k.Handedness.Left, k.Handedness.Right])
def test_step_takes_any_array_like_of_63_values(model, side):
    s = k.RetargetSession.for_hand(model, side)
    assert type(s) is k.RetargetSession
    frame = hand_frame()
    outs = [s.step(x) for x in (frame, frame.reshape(63).astype(np.float32), frame.tolist(),
                                tuple(map(tuple, frame)), frame.reshape(1, 63))]
    for out in outs:
        assert isinstance(out, np.ndarray) and out.shape == (20,) and out.dtype == np.float32
        assert np.all(np.isfinite(out))
    assert len({id(o) for o in outs}) == len(outs)


def test_step_refusals():
    s = k.RetargetSession.for_hand(k.HandModel.KivoHand, k.Handedness.Right)
    with pytest.raises(ValueError, match="reshape"):
        s.step(np.zeros((20, 3)))
    refused = [
        # Coinciding points leave the palm frame undefined (zero divided by
        # zero), so an all-zero frame ends as non-finite, not as all zeros.
        (np.zeros((21, 3)), "contains NaN or Inf"),
        (hand_frame() * 1e-10, "all zeros"),
    ]
    bad = hand_frame()
    bad[4, 1] = np.nan
    refused.append((bad, "contains NaN or Inf"))
    bad = hand_frame()
    bad[0, 2] = -np.inf
    refused.append((bad, "contains NaN or Inf"))
    for frame, reason in refused:
        with pytest.raises(k.KivoException, match="^" + re.escape(
                ALGO + "invalid keypoints: " + reason) + "$"):
            s.step(frame)
    with pytest.raises(TypeError):
        s.step(np.array([None] * 63, dtype=object))
    with pytest.raises(TypeError):
        s.step(np.array(["x"] * 63, dtype=object))
    # A failed frame leaves the session usable.
    assert s.step(hand_frame()).shape == (20,)


def test_reset_makes_the_next_frame_a_first_frame():
    first, second = hand_frame(0.3), hand_frame(0.6)
    s = k.RetargetSession.for_hand(k.HandModel.KivoHand2, k.Handedness.Left)
    a = s.step(first)
    b = s.step(second)
    s.reset()
    again = s.step(first)
    fresh = k.RetargetSession.for_hand(k.HandModel.KivoHand2, k.Handedness.Left).step(first)
    np.testing.assert_array_equal(again, a)
    np.testing.assert_array_equal(again, fresh)
    assert not np.array_equal(a, b)
    assert s.reset() is None


def test_step_makes_its_result_without_calling_python(monkeypatch):
    # Python code run after the solve may hand the lock to another thread; a
    # thread switched out so while the interpreter finalises is ended by a
    # forced unwind, which drops the binding's objects without the lock.
    seen = []
    real = np.asarray
    monkeypatch.setattr(np, "asarray", lambda a, *rest, **kw: seen.append(a) or real(a, *rest, **kw))
    frame = hand_frame()
    angles = k.RetargetSession.for_hand(k.HandModel.KivoHand2, k.Handedness.Right).step(frame)
    assert angles.dtype == np.float32 and angles.shape == (20,)
    assert all(a is frame for a in seen)  # the keypoints' conversion alone


def test_other_threads_run_during_build_and_solve(runs_beside):
    runs_beside(k.RetargetSession.for_hand, k.HandModel.KivoHand, k.Handedness.Left)
    s = k.RetargetSession.for_hand(k.HandModel.KivoHand2, k.Handedness.Right)
    assert runs_beside(s.step, hand_frame()).shape == (20,)  # a first frame: the longest solve
    # numpy releases the lock as it casts the result; a refused frame has no
    # result, so only the solver's call can let the other thread in.
    with pytest.raises(k.KivoException, match="invalid keypoints"):
        runs_beside(s.step, np.zeros((21, 3)))
