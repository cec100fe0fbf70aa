"""The glove's EMF tracking as physics: the field of the transmitter's three
orthogonal dipole coils seen by each three-axis receiver coil, written out as
the amplitude and phase matrices of an `emf_raw_data` frame.

The coupling of a receiver at position p (distance d, direction r) with
orientation R, in the transmitter's axes, is the ideal dipole's
R^T (3 r r^T - I), scaled so that its Frobenius norm is (1000 d)^-3: the
magnitude law the host's pose solver inverts. The per-channel coefficients
and fixed phases of the glove's calibration record and the transmitter's own
feedback (amplitude and phase per axis) are folded in the way the solver
takes them out again.

Poses come as `emf_poses` reports them, in the transmitter frame of the hand
model; the glove's axis convention and the right hand's mirror are undone
first, giving the frame the raw matrices are measured in.
"""

from __future__ import annotations

import math
import struct

from .rigid import Pose, mat_mul, quat_conj, quat_mul, quat_normalize, rot_of, transpose
from .wire import Reader

# The axis convention between the measuring frame and the reported one:
# reported orientation = QB * q * QA, reported position = (-x, z, y).
QA = quat_normalize((0.5, 0.5, -0.5, -0.5))
QB = quat_normalize((0.0, 0.70710677, 0.70710677, 0.0))

SQRT6 = math.sqrt(6.0)


class Channel:
    """One receiver channel of the glove's calibration record."""

    def __init__(self, channel_id: int, rx: tuple, tx: tuple, fixed_phase: tuple) -> None:
        self.channel_id = channel_id
        self.rx = rx
        self.tx = tx
        self.fixed_phase = fixed_phase


def decode_calibration(raw: bytes) -> list:
    """An `EmfCalibrationData` (postcard): channel id, three receiver and three
    transmitter coefficients and nine fixed phases per channel."""
    r = Reader(raw)
    out = []
    for _ in range(r.varint(32)):
        cid = r.u8()
        vals = struct.unpack("<15f", r.take(60))
        out.append(Channel(cid, vals[0:3], vals[3:6], vals[6:15]))
    return out


def measuring_frame(pose: Pose, right: bool) -> tuple:
    """A reported coil pose back in the measuring frame: (rotation, position)."""
    x, y, z = pose.pos
    q = pose.quat
    if right:
        x, y = -x, -y
        q = (-q[0], -q[1], q[2], q[3])
    q = quat_mul(quat_conj(QB), quat_mul(quat_normalize(q), quat_conj(QA)))
    return rot_of(q), (-x, z, y)


def coupling(rot: tuple, pos: tuple) -> tuple:
    """The 3 x 3 coupling (rows: receiver axes, columns: transmitter axes)."""
    d = math.sqrt(sum(c * c for c in pos))
    r = tuple(c / d for c in pos)
    field = tuple(3.0 * r[i] * r[j] - (1.0 if i == j else 0.0) for i in range(3) for j in range(3))
    k = 1.0 / SQRT6 / (1000.0 * d) ** 3
    return tuple(v * k for v in mat_mul(transpose(rot), field))


def raw_values(coils: list, channels: list, right: bool, feedback_amp: tuple,
               feedback_phase: tuple, noise=None) -> list:
    """The float values of one `emf_raw_data` frame: 18 per channel (amplitudes,
    then phases, row-major), then the transmitter feedback (three amplitudes,
    three phases). `noise`, when given, is called with a value's kind ("amp"
    or "phase") and returns a disturbance: a relative one for amplitudes, in
    radians for phases."""
    out = []
    for m, ch in enumerate(channels):
        rot, pos = measuring_frame(coils[m], right) if m < len(coils) else (None, None)
        c = coupling(rot, pos) if rot is not None else (0.0,) * 9
        amps, phases = [], []
        for i in range(9):
            row, col = divmod(i, 3)
            value = c[i] / (ch.rx[row] * channels[0].tx[col])
            amp = abs(value) * feedback_amp[col]
            phase = feedback_phase[col] + ch.fixed_phase[i] + (math.pi if value < 0.0 else 0.0)
            if noise is not None:
                amp *= 1.0 + noise("amp")
                phase += noise("phase")
            amps.append(amp)
            phases.append(math.remainder(phase, 2.0 * math.pi))
        out += amps + phases
    return out + list(feedback_amp) + list(feedback_phase)
