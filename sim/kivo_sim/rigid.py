"""Rotations and rigid transforms in plain Python: 3 x 3 matrices as row-major
9-tuples, quaternions as (x, y, z, w), vectors as 3-tuples."""

from __future__ import annotations

import math

IDENTITY = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


def mat_mul(a: tuple, b: tuple) -> tuple:
    return (a[0] * b[0] + a[1] * b[3] + a[2] * b[6], a[0] * b[1] + a[1] * b[4] + a[2] * b[7],
            a[0] * b[2] + a[1] * b[5] + a[2] * b[8],
            a[3] * b[0] + a[4] * b[3] + a[5] * b[6], a[3] * b[1] + a[4] * b[4] + a[5] * b[7],
            a[3] * b[2] + a[4] * b[5] + a[5] * b[8],
            a[6] * b[0] + a[7] * b[3] + a[8] * b[6], a[6] * b[1] + a[7] * b[4] + a[8] * b[7],
            a[6] * b[2] + a[7] * b[5] + a[8] * b[8])


def mat_vec(a: tuple, v: tuple) -> tuple:
    return (a[0] * v[0] + a[1] * v[1] + a[2] * v[2], a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
            a[6] * v[0] + a[7] * v[1] + a[8] * v[2])


def transpose(a: tuple) -> tuple:
    return (a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8])


def rot_axis(axis: str, angle: float) -> tuple:
    """Rotation about the x, y or z axis."""
    c, s = math.cos(angle), math.sin(angle)
    if axis == "x":
        return (1.0, 0.0, 0.0, 0.0, c, -s, 0.0, s, c)
    if axis == "y":
        return (c, 0.0, s, 0.0, 1.0, 0.0, -s, 0.0, c)
    return (c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0)


def rot_rpy(roll: float, pitch: float, yaw: float) -> tuple:
    """Fixed-axis roll, pitch, yaw: Rz(yaw) Ry(pitch) Rx(roll)."""
    return mat_mul(rot_axis("z", yaw), mat_mul(rot_axis("y", pitch), rot_axis("x", roll)))


def rpy_of(m: tuple) -> tuple:
    """Roll, pitch, yaw of a rotation (the inverse of rot_rpy away from pitch +-90 degrees)."""
    pitch = math.asin(max(-1.0, min(1.0, -m[6])))
    return (math.atan2(m[7], m[8]), pitch, math.atan2(m[3], m[0]))


def add(a: tuple, b: tuple) -> tuple:
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a: tuple, b: tuple) -> tuple:
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def scale(a: tuple, k: float) -> tuple:
    return (a[0] * k, a[1] * k, a[2] * k)


def norm(a: tuple) -> float:
    return math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])


def dot(a: tuple, b: tuple) -> float:
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


# --- quaternions (x, y, z, w), Hamilton products ---------------------------------


def quat_mul(p: tuple, q: tuple) -> tuple:
    px, py, pz, pw = p
    qx, qy, qz, qw = q
    return (pw * qx + px * qw + py * qz - pz * qy,
            pw * qy - px * qz + py * qw + pz * qx,
            pw * qz + px * qy - py * qx + pz * qw,
            pw * qw - px * qx - py * qy - pz * qz)


def quat_conj(q: tuple) -> tuple:
    return (-q[0], -q[1], -q[2], q[3])


def quat_normalize(q: tuple) -> tuple:
    n = math.sqrt(sum(c * c for c in q))
    return tuple(c / n for c in q)


def quat_of(m: tuple) -> tuple:
    """Unit quaternion of a rotation matrix, w >= 0."""
    trace = m[0] + m[4] + m[8]
    if trace > 0.0:
        s = 2.0 * math.sqrt(trace + 1.0)
        q = ((m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s, s / 4.0)
    elif m[0] > m[4] and m[0] > m[8]:
        s = 2.0 * math.sqrt(1.0 + m[0] - m[4] - m[8])
        q = (s / 4.0, (m[1] + m[3]) / s, (m[2] + m[6]) / s, (m[7] - m[5]) / s)
    elif m[4] > m[8]:
        s = 2.0 * math.sqrt(1.0 + m[4] - m[0] - m[8])
        q = ((m[1] + m[3]) / s, s / 4.0, (m[5] + m[7]) / s, (m[2] - m[6]) / s)
    else:
        s = 2.0 * math.sqrt(1.0 + m[8] - m[0] - m[4])
        q = ((m[2] + m[6]) / s, (m[5] + m[7]) / s, s / 4.0, (m[3] - m[1]) / s)
    q = quat_normalize(q)
    return q if q[3] >= 0.0 else tuple(-c for c in q)


def rot_of(q: tuple) -> tuple:
    x, y, z, w = quat_normalize(q)
    return (1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
            2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
            2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y))


def slerp(a: tuple, b: tuple, u: float) -> tuple:
    d = sum(x * y for x, y in zip(a, b))
    if d < 0.0:
        b, d = tuple(-c for c in b), -d
    if d > 0.9995:
        return quat_normalize(tuple(x + (y - x) * u for x, y in zip(a, b)))
    theta = math.acos(d)
    s = math.sin(theta)
    wa, wb = math.sin((1 - u) * theta) / s, math.sin(u * theta) / s
    return tuple(wa * x + wb * y for x, y in zip(a, b))


def angle_between(a: tuple, b: tuple) -> float:
    """Rotation angle from quaternion a to quaternion b, radians."""
    d = abs(sum(x * y for x, y in zip(quat_normalize(a), quat_normalize(b))))
    return 2.0 * math.acos(min(1.0, d))


class Pose:
    """A rigid transform: rotation `rot` (9-tuple) then translation `pos`."""

    __slots__ = ("rot", "pos")

    def __init__(self, rot: tuple = IDENTITY, pos: tuple = (0.0, 0.0, 0.0)) -> None:
        self.rot = rot
        self.pos = pos

    def __mul__(self, other: "Pose") -> "Pose":
        return Pose(mat_mul(self.rot, other.rot), add(mat_vec(self.rot, other.pos), self.pos))

    def apply(self, v: tuple) -> tuple:
        return add(mat_vec(self.rot, v), self.pos)

    def inverse(self) -> "Pose":
        rt = transpose(self.rot)
        return Pose(rt, scale(mat_vec(rt, self.pos), -1.0))

    @property
    def quat(self) -> tuple:
        return quat_of(self.rot)

    @staticmethod
    def of(xyz: tuple, rpy: tuple = (0.0, 0.0, 0.0)) -> "Pose":
        return Pose(rot_rpy(*rpy), tuple(float(c) for c in xyz))
