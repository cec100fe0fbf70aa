"""The glove's hand model path (an SDK parameter) over the sim glove."""

import os
import re

import pytest
from sim_devices import connect, mgr, sims  # noqa: F401
from waiting import eventually

import kivo_sdk as k

UNSUPPORTED = (
    "Unsupported operation: the default SDK user does not support a custom hand_model_path: "
    "online IK always uses the built-in default URDF. Switch to a named SDK user "
    "(SdkManager::switch_user) before setting hand_model_path")
EMPTY = "Invalid configuration: hand_model_path cannot be empty"


def raises(text):
    return pytest.raises(k.KivoException, match="^" + re.escape(text) + "$")


def unreadable(path, why):
    return raises(f"Invalid configuration: hand_model_path is not readable ({path}): {why}")


# The glove's rule for the path, met the same through its resource and the generic set.
SETTERS = {
    "resource": (lambda glove: glove.hand_model_path().set, "^argument 'value': "),
    "generic set": (lambda glove: lambda value: glove.set("calibration.hand_model_path", value),
                    "^'int' object cannot be cast as 'str'$"),
}


@pytest.mark.parametrize("setter", SETTERS)
def test_set_checks_the_user_then_the_path(sims, mgr, tmp_path, setter):
    glove = connect(mgr, sims("glove"), "glove")
    assert type(glove).__name__ == "KivoGlove"
    res = glove.hand_model_path()
    make_setter, wrong_type = SETTERS[setter]
    set_path = make_setter(glove)
    urdf = tmp_path / "hand.urdf"
    urdf.write_text("<robot name='h'/>")
    # The default user is refused before the path is looked at.
    for value in ["", "   ", str(urdf)]:
        with raises(UNSUPPORTED):
            set_path(value)
    with pytest.raises(TypeError, match=wrong_type):
        set_path(5)

    m = k.SdkManager.instance()
    m.switch_user(m.create_user("IK user")["user_id"])
    # Unicode white space at both ends goes; the rest is stored as given.
    set_path(f" \u3000\t{urdf} \n")
    assert res.get() == str(urdf)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    failures = [
        ("   ", raises(EMPTY)),
        ("\u2003\n", raises(EMPTY)),
        (str(tmp_path), unreadable(tmp_path, "not a regular file")),
        # A FIFO without a writer is refused at once instead of blocking.
        (str(fifo), unreadable(fifo, "not a regular file")),
        (str(tmp_path / "missing"), unreadable(tmp_path / "missing", "No such file or directory")),
    ]
    for value, expect in failures:
        with expect:
            set_path(value)
        assert res.get() == str(urdf), value
    if os.geteuid() != 0:
        urdf.chmod(0)
        with unreadable(urdf, "Permission denied"):
            set_path(str(urdf))


NOT_FINITE = ("Internal error: Failed to parse URDF string: joint 'index_finger_pip': "
              "xyz of <origin>: not a finite number: nan")


def test_a_model_with_a_number_that_is_not_finite_is_refused_where_it_loads(sims, mgr, tmp_path):
    glove = connect(mgr, sims("glove"), "glove")
    # The static transforms load the built-in model and publish its text.
    sub = mgr.tf_static().subscribe()
    try:
        eventually(lambda: sub.recv() is not None, "a static transform")
    finally:
        sub.close()
    model = glove.get("hand_model_content")
    at = model.index('xyz="', model.index('<joint name="index_finger_pip"')) + len('xyz="')
    path = tmp_path / "nan_hand.urdf"
    path.write_text(model[:at] + "nan" + model[model.index(" ", at):])
    side = "left" if '<robot name="left_hand">' in model else "right"

    with raises(NOT_FINITE):
        k.KivoGlove.offline_pipeline(glove.serial_number, side, urdf_path=str(path))
    m = k.SdkManager.instance()
    m.switch_user(m.create_user("NaN model")["user_id"])
    glove.hand_model_path().set(str(path))
    with raises(NOT_FINITE):
        glove.tip_poses().subscribe()
