"""Record classes built from Python: constructors, attributes, repr, len and
the payload round trip that EmfPose and EmfPoseArray go through."""
import re

import pytest

import kivo_sdk as k


def q(x=0.0, y=0.0, z=0.0, w=1.0):
    return k.Quaternion(x, y, z, w)


@pytest.mark.parametrize("make, attrs, text", [
    (lambda: k.Quaternion(0, 0, 0, 1), {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0},
     "Quaternion(x=0, y=0, z=0, w=1)"),
    (lambda: k.Quaternion(2, 0, 0, 0), {"x": 2.0, "w": 0.0}, "Quaternion(x=2, y=0, z=0, w=0)"),
    (lambda: k.Vector3F64(1.5, -2, 3), {"x": 1.5, "y": -2.0}, "Vector3F64(x=1.5, y=-2, z=3)"),
    (lambda: k.FrameHeader(1, 2), {"seq": 1, "timestamp_us": 2, "frame_id": ""},
     "FrameHeader(seq=1, timestamp_us=2, frame_id='')"),
    (lambda: k.FrameHeader(True, 2**64 - 1, "it's"), {"seq": 1, "frame_id": "it's"},
     "FrameHeader(seq=1, timestamp_us=18446744073709551615, frame_id='it's')"),
    (lambda: k.Pose([1, 2], q()), {"position": [1.0, 2.0]}, "Pose(position=[2])"),
    (lambda: k.JointCommand(0.1, 0, 0), {"position": 0.10000000149011612, "velocity": 0.0},
     "JointCommand(position=0.1, velocity=0, effort=0)"),
    (lambda: k.MitParam(float("nan"), -1), {"kd": -1.0}, "MitParam(kp=NaN, kd=-1)"),
    (lambda: k.ErrorStatus(0, 0, 0, 65535), {"fatal": 65535},
     "ErrorStatus(warning=0, deferred_stop=0, immediate_stop=0, fatal=65535)"),
    (lambda: k.ErrorLogEntry(1, 3, 2**64 - 1, 0), {"flags": 3},
     "ErrorLogEntry(error_code=1, flags=3, timestamp_us=18446744073709551615, uptime_us=0)"),
    (lambda: k.HwVersion(1, 2, 255), {"patch": 255}, "HwVersion(major=1, minor=2, patch=255)"),
    (lambda: k.EmfPose(k.Pose([1, 2, 3], q(0.1)), 0.25), {"confidence": 0.25},
     "EmfPose(confidence=0.25)"),
    (lambda: k.EmfPoseArray(k.FrameHeader(1, 2), []), {"poses": []}, "EmfPoseArray(poses=[0])"),
])
def test_constructed_values(make, attrs, text):
    obj = make()
    for name, value in attrs.items():
        got = getattr(obj, name)
        assert got == value or (value != value and got != got), name
    assert repr(obj) == text and str(obj) == text


@pytest.mark.parametrize("make, exc, message", [
    (lambda: k.FrameHeader(1, 2, None), TypeError,
     "argument 'frame_id': 'NoneType' object cannot be cast as 'str'"),
    (lambda: k.FrameHeader(-1, 0), OverflowError, "argument 'seq': "),
    (lambda: k.FrameHeader(2**32, 0), OverflowError, "argument 'seq': "),
    (lambda: k.FrameHeader(1.0, 0), TypeError, "argument 'seq': 'float' object cannot be cast as 'int'"),
    (lambda: k.HwVersion(1, 2, 256), OverflowError, "argument 'patch': "),
    (lambda: k.Pose("abc", q()), TypeError, "argument 'position': Can't extract `str` to `Vec`"),
    (lambda: k.Pose([1, 2, 3], k.Vector3F64(0, 0, 0)), TypeError,
     "argument 'orientation': 'Vector3F64' object cannot be cast as 'Quaternion'"),
    (lambda: k.Pose([1, "x"], q()), TypeError, "argument 'position': "),
    (lambda: k.Quaternion(0, 0, 0), TypeError, None),
    (lambda: k.EmfPose(k.Pose([1, 2], q()), 0.5), ValueError,
     "field `position`: Vec length does not match expected array size: [1, 2]"),
    (lambda: k.EmfPoseArray(k.FrameHeader(1, 2), "ab"), TypeError,
     "argument 'poses': Can't extract `str` to `Vec`"),
    (lambda: k.EmfPoseArray(k.FrameHeader(1, 2), [k.Pose([1, 2, 3], q())]), TypeError,
     "argument 'poses': 'Pose' object cannot be cast as 'EmfPose'"),
    (lambda: k.ImuData.raw(k.FrameHeader(1, 2), (1, 2, 3), k.Vector3F64(0, 0, 0)), TypeError,
     "argument 'angular_velocity': 'tuple' object cannot be cast as 'Vector3F64'"),
    (lambda: k.ImuData(), TypeError, None),
])
def test_refused_arguments(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert str(info.value).startswith(message)


def test_emf_pose_goes_through_single_precision():
    pose = k.Pose([1, 2, 3], q(0.1, 0.2, 0.3, 0.4))
    emf = k.EmfPose(pose, 0.5)
    assert pose.orientation.x == 0.1
    o = emf.pose.orientation
    assert (o.x, o.y, o.z, o.w) == (0.10000000149011612, 0.20000000298023224,
                                    0.30000001192092896, 0.4000000059604645)
    good = k.EmfPose(k.Pose([4, 5, 6], q()), 1.0)
    arr = k.EmfPoseArray(k.FrameHeader(7, 8, "f"), [emf, good])
    assert [p.pose.position for p in arr.poses] == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert len(arr) == 2 and arr.header.frame_id == "f"


def test_attributes_are_fresh_copies():
    pose = k.Pose([1, 2, 3], q())
    first = pose.position
    first.append(9)
    assert pose.position == [1.0, 2.0, 3.0]
    assert pose.position is not pose.position
    assert pose.orientation is not pose.orientation
    with pytest.raises(AttributeError):
        pose.position = [1]
    with pytest.raises(AttributeError):
        del pose.orientation
    with pytest.raises(AttributeError):
        pose.extra = 1


def test_imu_raw_and_truth_from_len():
    imu = k.ImuData.raw(k.FrameHeader(1, 2), k.Vector3F64(1, 2, 3), k.Vector3F64(4, 5, 6))
    assert imu.orientation_covariance == [-1.0] + [0.0] * 8
    assert imu.angular_velocity_covariance == [0.0] * 9
    o = imu.orientation
    assert (o.x, o.y, o.z, o.w) == (0.0, 0.0, 0.0, 1.0)
    assert imu.linear_acceleration.z == 6.0
    assert repr(imu) == ("ImuData(orientation_covariance=[9], angular_velocity_covariance=[9], "
                         "linear_acceleration_covariance=[9])")
    assert not k.EmfPoseArray(k.FrameHeader(1, 2), [])
    with pytest.raises(TypeError):
        len(k.Quaternion(0, 0, 0, 1))
