"""The second hand's joints: they follow the last joint command with a first-order
lag, within their limits, and report their state and diagnostics as
`realtime_stream` frames.

A fixture resource streamed with {"gen": "hand2_joints", "period_ms": P} gets a
JointModel as its generator (see attach); the model reads the commands the host
publishes on the `joint_command` resource of the same node (a JointCommandFrame:
varint seq, then 20 x position, velocity, effort as f32).

Joints in flat order k = 4 * finger + j (thumb..pinky; j 0 flexion, 1 abduction,
2 middle, 3 distal), each reported with nid 5 * finger + j: the firmware's joint
id, bus * 5 + node - 1, with one bus per finger.

Each joint, between two frames dt apart:
    target    the command's position clamped to the joint's limits
              (status bit 4, position limit, while the command lies outside them)
    position  moves toward the target with time constant tau_s, at most
              max_velocity rad/s (status bit 5 while the speed is limited)
    effort    stiffness * (target - position) + the command's effort, at most
              effort_limit in size (status bit 6 while limited); current = effort
              (torque constant 1.0)
    temperature  first-order (thermal_tau_s) toward ambient_c + heating * current^2
    bus voltage  supply_v less bus_ohm times the summed |current| of all joints
The command's velocity is not used. Stream spec keys override the defaults below.
"""

from __future__ import annotations

import math
import struct

from .wire import DecodeError, Reader, Writer

GEN = "hand2_joints"
JOINTS = 20
ENABLED = 2  # ext_state in bits 0-1 of the status word
POSITION_LIMITED, VELOCITY_LIMITED, CURRENT_LIMITED = 1 << 4, 1 << 5, 1 << 6

# Joint limits in radians: (flexion, abduction, middle, distal) per finger.
THUMB_LIMITS = ((-1.187, 1.291), (-1.484, 0.698), (-1.047, 1.57), (-1.047, 1.57))
FINGER_LIMITS = ((-1.047, 1.57), (-0.698, 0.698), (-1.047, 2.094), (-1.047, 1.57))
LIMITS = THUMB_LIMITS + FINGER_LIMITS * 4

DEFAULTS = {"tau_s": 0.15, "max_velocity": 8.0, "stiffness": 2.0, "effort_limit": 2.5,
            "ambient_c": 35.0, "heating": 4.0, "thermal_tau_s": 30.0, "supply_v": 24.0,
            "bus_ohm": 0.05, "frame_id": "hand2"}


def nid(k: int) -> int:
    return 5 * (k // 4) + k % 4


def decode_command(value: bytes) -> list[tuple[float, float]] | None:
    """(position, effort) per joint of a JointCommandFrame; None when it does not decode."""
    try:
        r = Reader(value)
        r.varint(32)
        joints = [struct.unpack("<3f", r.take(12)) for _ in range(JOINTS)]
    except DecodeError:
        return None
    return [(p, e) for p, _, e in joints]


class JointModel:
    """The 20 joints of one hand; a stream generator (opened(t), value(n, t, ts_us, stored))."""

    def __init__(self, spec: dict, command=None) -> None:
        self.p = {**DEFAULTS, **{k: spec[k] for k in DEFAULTS if k in spec}}
        self.command = command  # the joint_command Resource, or None
        self.seen = b""
        self.targets = [0.0] * JOINTS
        self.efforts = [0.0] * JOINTS
        self.position = [0.0] * JOINTS
        self.velocity = [0.0] * JOINTS
        self.temperature = [float(self.p["ambient_c"])] * JOINTS
        self.t: float | None = None
        self.seq = 0

    def opened(self, t: float) -> None:
        """A host subscribed at time t: the joints go on from where they are."""

    def _take_command(self) -> None:
        value = self.command.value if self.command is not None else b""
        if not value or value == self.seen:
            return
        self.seen = value
        joints = decode_command(value)
        if joints is None:
            return
        for k, (pos, eff) in enumerate(joints):
            # A joint given a value that is not a number keeps its target.
            if math.isfinite(pos) and math.isfinite(eff):
                self.targets[k], self.efforts[k] = pos, eff

    def step(self, t: float) -> list[tuple]:
        """Advances to time t (seconds); one realtime entry per joint."""
        self._take_command()
        p = self.p
        dt = 0.0 if self.t is None else max(0.0, t - self.t)
        self.t = t
        decay = math.exp(-dt / p["tau_s"])
        cool = math.exp(-dt / p["thermal_tau_s"])
        entries = []
        for k in range(JOINTS):
            lo, hi = LIMITS[k]
            status = ENABLED
            target = min(hi, max(lo, self.targets[k]))
            if target != self.targets[k]:
                status |= POSITION_LIMITED
            old = self.position[k]
            new = target + (old - target) * decay
            step_max = p["max_velocity"] * dt
            if abs(new - old) > step_max:
                new = old + math.copysign(step_max, new - old)
                status |= VELOCITY_LIMITED
            self.position[k] = new
            self.velocity[k] = (new - old) / dt if dt > 0 else 0.0
            effort = p["stiffness"] * (target - new) + self.efforts[k]
            if abs(effort) > p["effort_limit"]:
                effort = math.copysign(p["effort_limit"], effort)
                status |= CURRENT_LIMITED
            hot = p["ambient_c"] + p["heating"] * effort * effort
            self.temperature[k] = hot + (self.temperature[k] - hot) * cool
            entries.append((nid(k), status, new, self.velocity[k], effort, effort,
                            self.temperature[k]))
        return entries

    def value(self, n: int, t: float, ts_us: int, stored: bytes) -> bytes:
        entries = self.step(t)
        vbus = self.p["supply_v"] - self.p["bus_ohm"] * sum(abs(e[5]) for e in entries)
        w = Writer().varint(self.seq).varint(ts_us).text(str(self.p["frame_id"]))
        self.seq = (self.seq + 1) & 0xFFFFFFFF
        w.u8(len(entries)).varint(len(entries))
        for joint_id, status, pos, vel, effort, current, temp in entries:
            w.u8(joint_id).varint(status)
            for v in (pos, vel, effort, current, vbus, temp):
                w.f32(v)
            w.varint(0)  # error_code_current
        return w.bytes()


def attach(fx) -> None:
    """Makes every resource streamed with gen "hand2_joints" a joint model fed
    by the `joint_command` resource of its node."""
    for res in fx.resources:
        if (res.info.stream or {}).get("gen") != GEN:
            continue
        command = next((r for r in fx.resources
                        if r.node is res.node and r.info.path == "joint_command"), None)
        res.generator = JointModel(res.info.stream, command)
