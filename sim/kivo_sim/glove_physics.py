"""The simulated glove's sensors, worn by a scripted moving hand.

One `GlovePhysics` per device: the hand model and its motion give, at any
time, the joint angles and the wrist's orientation; from those come the coil
poses and the EMF field (emf_field.py), the six IMUs' angular velocity and
specific force, and the tactile pressure where the thumb's tip meets a
finger's tip. Noise is drawn from generators seeded by (seed, stream, frame),
so a frame's values depend only on the seed, its frame number and the motion
time it was made at.

Fixture streams use it through the generators "hand_emf", "hand_imu" (with
"part"), "tactile" and "tactile_zones"; the fixture's "hand" section gives
{"seed": N, "routine": "demo", "emf_noise": relative amplitude noise,
"shape": the wearer's hand as hand_model.parse_shape reads it, e.g. "scale=0.9"}.
"""

from __future__ import annotations

import math
import random
import struct

from . import emf_field
from . import hand_model as hm
from .hand_motion import ROUTINES, Motion
from .rigid import Pose, add, mat_vec, quat_conj, quat_mul, quat_of, rot_of, transpose
from .wire import Writer

GRAVITY = 9.81
WRIST_IN_WORLD = (0.0, 0.0, 1.0)
# Finite-difference step of the IMU rates, seconds.
IMU_STEP = 0.004

IMU_PARTS = ("palm", "thumb", "index", "middle", "ring", "pinky")
# The palm IMU on the back of the hand, in the wrist frame.
PALM_IMU = Pose(pos=(0.0, -0.02, -0.05))

# Tactile sensor: a 24 x 31 grid of taxels, row by row. Each zone of the
# hand is a rectangle of it (rows, columns), its cells taken row by row; the
# finger zones start at their tip (row 0). Cells outside the zones read 0.
ROWS, COLS = 24, 31
ZONES = (("palm", range(13, 24), range(1, 29)),
         ("thumb", range(0, 10), range(0, 5)),
         ("index", range(0, 9), range(6, 11)),
         ("middle", range(0, 12), range(12, 17)),
         ("ring", range(0, 9), range(18, 24)),
         ("pinky", range(0, 11), range(25, 30)))
ZONE_CELLS = tuple(tuple(r * COLS + c for r in rows for c in cols) for _, rows, cols in ZONES)
# A pinch presses within this distance of the two tips, harder as they close.
CONTACT_RANGE = 0.015
PRESSURE_PEAK = 1.0
TACTILE_NOISE = 0.01
# The glove's tactile frame rate: both tactile streams read the same frame.
TACTILE_HZ = 50.0


def _tip_blob(zone: int, strength: float) -> dict:
    """Pressure over a finger zone's tip rows: cell index -> value."""
    _, rows, cols = ZONES[zone]
    r0, c0 = rows[0] + 1, (cols[0] + cols[-1]) / 2
    out = {}
    for r in rows[:3]:
        for c in cols:
            w = math.exp(-((r - r0) ** 2 + (c - c0) ** 2) / 2.0)
            out[r * COLS + c] = strength * PRESSURE_PEAK * w
    return out


class GlovePhysics:
    def __init__(self, fixture, spec: dict | None = None) -> None:
        spec = spec or {}
        self.fixture = fixture
        self.shape = hm.parse_shape(str(spec.get("shape", "")))
        self.model = hm.shaped(hm.RIGHT_HAND, self.shape)
        self.motion = Motion(self.model, spec.get("routine", "demo"))
        self.seed = int(spec.get("seed", 1))
        self.emf_noise = float(spec.get("emf_noise", 2e-4))
        self._channels = None
        self._cache: dict = {}
        self._tactile: dict = {}
        # (the hand's state label, the first EMF frame sent in it): which
        # frames a host's tracking may be judged on once the hand holds still.
        self._phase: tuple = ("", None)

    # --- control -----------------------------------------------------------------

    def set_shape(self, shape: hm.Shape) -> None:
        """Another wearer: the hand takes `shape` and starts its routine again (the
        demo when it was holding a posture)."""
        self.shape = shape
        self.model = hm.shaped(hm.RIGHT_HAND, shape)
        routine = self.motion.routine if self.motion.routine in ROUTINES else "demo"
        self.motion = Motion(self.model, routine)
        self._forget()

    def start(self, routine: str, t: float) -> None:
        self.motion.start(routine, t)
        self._forget()

    def hold(self, posture: str, t: float) -> None:
        self.motion.hold(posture, t)
        self._forget()

    def restart(self, t: float) -> None:
        """The routine from its beginning, coming from an open hand."""
        self.motion.t0, self.motion.origin = t, self.motion.postures["open"]
        self._forget()

    def _forget(self) -> None:
        # States computed for the motion before it changed.
        self._cache.clear()
        self._tactile.clear()
        self._phase = ("", None)

    def stream_opened(self, gen: str, t: float) -> None:
        # A wearer starts the EMF tracking with the hand open: the host takes
        # the first frame to settle which side of the transmitter the coils
        # are on, so every new EMF stream meets the routine's start.
        if gen == "hand_emf":
            self.restart(t)

    def holding_since(self, t: float):
        """The seq of the first EMF frame sent with the hand holding still in
        the posture it holds at t; None while it moves or before that frame."""
        label, first = self._phase
        if label != self.motion.at(t).label or not label.startswith("holding"):
            return None
        return first

    def describe(self, t: float) -> dict:
        s = self.motion.at(t)
        return {"routine": self.motion.routine, "t": round(t - self.motion.t0, 6),
                "period_s": self.motion.period, "posture": s.label,
                "holding_since_frame": self.holding_since(t),
                "theta": list(s.theta), "seed": self.seed, "shape": self.shape.describe(),
                "side": "right" if self.right() else "left"}

    # --- the hand at a time ----------------------------------------------------------

    def state(self, t: float):
        """(HandState, finger poses in the wrist frame) at motion time t."""
        got = self._cache.get(t)
        if got is None:
            s = self.motion.at(t)
            got = (s, hm.hand_fk(self.model, s.theta))
            if len(self._cache) > 64:
                self._cache.clear()
            self._cache[t] = got
        return got

    def coils(self, t: float) -> list:
        """The coils in the transmitter's frame. A left glove is worn by the left
        hand, the right one's mirror image (transmitter included); its IMUs and
        tactile frames keep the right hand's."""
        if self.right():
            return hm.coil_poses(self.model, self.state(t)[1])
        left = hm.left_glove(self.model, self.shape)
        return [hm.mirrored(c) for c in hm.coil_poses(left, self.state(t)[1])]

    # --- streams -------------------------------------------------------------------

    def value(self, gen: str, spec: dict, n: int, t: float, ts_us: int) -> bytes:
        if gen == "hand_emf":
            return self.emf_frame(n, t, ts_us)
        if gen == "hand_imu":
            return self.imu_frame(spec.get("part", "palm"), n, t, ts_us)
        if gen == "tactile":
            return self.tactile_frame(n, t, ts_us)
        return self.tactile_zones(n, t, ts_us)

    def _rng(self, stream: str, n: int) -> random.Random:
        return random.Random(f"{self.seed}/{stream}/{n}")

    def channels(self) -> list:
        """The channels of the glove's calibration record, as it reads now."""
        res = self.fixture.by_path("emf_calib_data")
        raw = res.value if res is not None else b"\x00"
        if self._channels is None or self._channels[0] != raw:
            self._channels = (raw, emf_field.decode_calibration(raw))
        return self._channels[1]

    def right(self) -> bool:
        res = self.fixture.by_path("hand_side")
        return res is None or res.value[1:] != b"left"

    def emf_values(self, n: int, t: float) -> list:
        rng = self._rng("emf", n)
        sigma = {"amp": self.emf_noise, "phase": 0.01}
        # The transmitter's drive drifts a little; its feedback reports it.
        amp = tuple(1.0 + 0.02 * math.sin(0.3 * t + k) for k in range(3))
        phase = (0.1, -0.2, 0.3)
        return emf_field.raw_values(self.coils(t), self.channels(), self.right(), amp, phase,
                                    lambda kind: rng.gauss(0.0, sigma[kind]))

    def emf_frame(self, n: int, t: float, ts_us: int) -> bytes:
        label = self.state(t)[0].label
        if label != self._phase[0]:
            self._phase = (label, n)
        w = Writer().varint(n).varint(ts_us).text("")
        vals = self.emf_values(n, t)
        w.varint(len(vals))
        w.raw(struct.pack(f"<{len(vals)}f", *vals))
        return w.bytes()

    def imu_pose(self, part: str, t: float) -> Pose:
        """An IMU's pose in the world at time t."""
        # Only the wrist and the one finger: six IMUs at 100 Hz, three poses a sample.
        s = self.motion.at(t)
        wrist = Pose(rot_of(s.wrist), WRIST_IN_WORLD)
        if part == "palm":
            return wrist * PALM_IMU
        k = IMU_PARTS.index(part) - 1
        seg = hm.finger_fk(self.model, k, self.model.finger_angles(s.theta, k)).joints[0]
        # On the back of the first phalanx, halfway along it.
        return wrist * seg * Pose(pos=(0.0, -0.008, -self.model.fingers[k].bones[0] / 2))

    def imu_sample(self, part: str, t: float) -> tuple:
        """(angular velocity, specific force) in the sensor's axes, noise-free."""
        h = IMU_STEP
        before, now, after = (self.imu_pose(part, x) for x in (t - h, t, t + h))
        d = quat_mul(quat_conj(quat_of(before.rot)), quat_of(after.rot))
        if d[3] < 0.0:
            d = tuple(-c for c in d)
        gyro = tuple(2.0 * c / (2.0 * h) for c in d[:3])
        accel = tuple((a - 2.0 * b + c) / (h * h) for a, b, c in zip(after.pos, now.pos, before.pos))
        force = mat_vec(transpose(now.rot), add(accel, (0.0, 0.0, GRAVITY)))
        return gyro, force

    def imu_frame(self, part: str, n: int, t: float, ts_us: int) -> bytes:
        gyro, force = self.imu_sample(part, t)
        rng = self._rng(f"imu/{part}", n)
        gyro = tuple(g + rng.gauss(0.0, 0.002) for g in gyro)
        force = tuple(f + rng.gauss(0.0, 0.02) for f in force)
        w = Writer().varint(n).varint(ts_us).text("")
        # A raw sample carries no orientation: identity, marked by -1.
        w.raw(struct.pack("<4d", 0.0, 0.0, 0.0, 1.0))
        w.raw(struct.pack("<9d", -1.0, *([0.0] * 8)))
        w.raw(struct.pack("<3d", *gyro) + bytes(72))
        w.raw(struct.pack("<3d", *force) + bytes(72))
        return w.bytes()

    def contacts(self, t: float) -> list:
        """Pinch strength 0..1 of the thumb against each finger (index first)."""
        _, fingers = self.state(t)
        return [max(0.0, 1.0 - hm.tip_distance(fingers, 0, k) / CONTACT_RANGE)
                for k in range(1, 5)]

    def tactile_reading(self, t: float) -> list:
        """The 744 taxels of the tactile frame that covers time t."""
        slot = int(t * TACTILE_HZ)
        got = self._tactile.get(slot)
        if got is not None:
            return got
        rng = self._rng("tactile", slot)
        cells = [0.0] * (ROWS * COLS)
        for zone in ZONE_CELLS:
            for i in zone:
                cells[i] = abs(rng.gauss(0.0, TACTILE_NOISE))
        for k, strength in enumerate(self.contacts(slot / TACTILE_HZ), start=1):
            if strength > 0.0:
                for blob in (_tip_blob(k + 1, strength), _tip_blob(1, strength)):
                    for i, v in blob.items():
                        cells[i] += v
        if len(self._tactile) > 8:
            self._tactile.clear()
        self._tactile[slot] = cells
        return cells

    def tactile_frame(self, n: int, t: float, ts_us: int) -> bytes:
        cells = self.tactile_reading(t)
        w = Writer().varint(n).varint(ts_us).text("").varint(len(cells))
        w.raw(struct.pack(f"<{len(cells)}f", *cells))
        return w.bytes()

    def tactile_zones(self, n: int, t: float, ts_us: int) -> bytes:
        cells = self.tactile_reading(t)
        w = Writer().varint(n).varint(ts_us).text("")
        for zone in ZONE_CELLS:
            w.varint(len(zone))
            w.raw(struct.pack(f"<{len(zone)}f", *(cells[i] for i in zone)))
        return w.bytes()

