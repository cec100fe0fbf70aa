"""Enum classes: members, int, equality rule, repr/str, no hash or order."""
import re

import pytest

import kivo_sdk as k

MEMBERS = {
    "TransportType": [("Usb", "USB"), ("Udp", "UDP"), ("Zenoh", "Zenoh"), ("CppNative", "CppNative")],
    "Handedness": [("Left", "left"), ("Right", "right")],
    "DeviceType": [("Unknown", None), ("KivoGlove", None), ("KivoHand2", None), ("KivoHand", None)],
    "HandModel": [("KivoHand", "kivo_hand"), ("KivoHand2", "kivo_hand_2")],
    "ControlMode": [("Off", "off"), ("Mit", "mit"), ("Position", "position"),
                    ("Velocity", "velocity"), ("Current", "current")],
    "TactileType": [("Standard", None), ("Thumb", None)],
    "TactileState": [("Ready", None), ("Calibrating", None)],
}


@pytest.mark.parametrize("cls_name", MEMBERS)
def test_members_int_repr_str(cls_name):
    cls = getattr(k, cls_name)
    for value, (name, text) in enumerate(MEMBERS[cls_name]):
        member = getattr(cls, name)
        assert getattr(cls, name) is member
        assert int(member) == value
        assert repr(member) == f"{cls_name}.{name}"
        assert str(member) == (text if text is not None else f"{cls_name}.{name}")
        assert member == getattr(cls, name) and not member != getattr(cls, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError, match="unhashable"):
        hash(getattr(cls, MEMBERS[cls_name][0][0]))


class Indexable:
    def __index__(self):
        return 1


@pytest.mark.parametrize("expr, expected", [
    (lambda: k.TransportType.Udp == 1, False),
    (lambda: k.TransportType.Udp != 1, True),
    (lambda: k.Handedness.Right == 1, True),
    (lambda: k.DeviceType.KivoHand == 3, True),
    (lambda: k.HandModel.KivoHand2 == 1, True),
    (lambda: k.HandModel.KivoHand2 != 1, False),
    (lambda: k.ControlMode.Mit == 1, True),
    (lambda: k.ControlMode.Position == 2, True),
    (lambda: k.TactileType.Thumb == 1, True),
    (lambda: k.TactileState.Calibrating == 1, True),
    (lambda: k.Handedness.Left == True, False),  # noqa: E712
    (lambda: k.Handedness.Right == True, True),  # noqa: E712
    (lambda: k.TactileState.Ready == False, True),  # noqa: E712
    (lambda: k.ControlMode.Off == 0.0, False),
    (lambda: k.ControlMode.Off != k.ControlMode.Mit, True),
    (lambda: k.HandModel.KivoHand2 == k.TactileType.Thumb, False),
    (lambda: k.ControlMode.Mit == Indexable(), True),
    (lambda: k.ControlMode.Mit == 2**70, False),
    (lambda: 1 == k.ControlMode.Mit, True),
    (lambda: k.ControlMode.Mit == "mit", False),
])
def test_equality_rule(expr, expected):
    assert expr() is expected


@pytest.mark.parametrize("expr", [
    lambda: k.ControlMode.Off < k.ControlMode.Mit,
    lambda: k.TransportType.Usb < k.TransportType.Udp,
    lambda: k.ControlMode.Mit >= 1,
    lambda: {k.Handedness.Left},
    lambda: [10, 20, 30][k.TactileType.Thumb],
])
def test_refused_operations(expr):
    with pytest.raises(TypeError):
        expr()


def test_members_refuse_attributes_and_subclassing():
    with pytest.raises(AttributeError):
        k.ControlMode.Mit.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (k.ControlMode,), {})
