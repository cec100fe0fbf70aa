"""Resource values: typed fixture values to bytes, and stream value generators."""

from __future__ import annotations

import json
import math
import struct

from .wire import Writer, varint, zigzag

# Payload formats of a resource value.
POSTCARD, JSON_FORMAT, LE_BYTES = 0, 1, 2
FORMATS = {"postcard": POSTCARD, "json": JSON_FORMAT, "le_bytes": LE_BYTES}

# Scalar ids: (struct code for little-endian bytes, kind).
_SCALARS = {
    0x01: ("<B", "u"), 0x02: ("<H", "u"), 0x03: ("<I", "u"), 0x04: ("<Q", "u"),
    0x05: ("<b", "i"), 0x06: ("<h", "i"), 0x07: ("<i", "i"), 0x08: ("<q", "i"),
    0x09: ("<f", "f"), 0x0A: ("<d", "f"), 0x0B: ("<?", "b"), 0x0C: (None, "s"),
}
_SEQUENCES = {0x11: 0x01, 0x12: 0x02, 0x13: 0x06, 0x14: 0x09, 0x15: 0x0A}


def _postcard_scalar(schema_id: int, v) -> bytes:
    code, kind = _SCALARS[schema_id]
    if kind == "s":
        b = str(v).encode()
        return varint(len(b)) + b
    if kind == "b":
        return b"\x01" if v else b"\x00"
    if kind == "f":
        return struct.pack(code, float(v))
    if code in ("<B", "<b"):  # 8-bit values are raw bytes
        return struct.pack(code, int(v))
    if kind == "i":
        return varint(zigzag(int(v)))
    return varint(int(v))


def _le_scalar(schema_id: int, v) -> bytes:
    code, kind = _SCALARS[schema_id]
    if kind == "s":
        return str(v).encode()
    return struct.pack(code, float(v) if kind == "f" else (bool(v) if kind == "b" else int(v)))


def encode_value(schema_id: int, value, fmt: int = POSTCARD) -> bytes:
    """Encodes a JSON fixture value for a resource.

    {"hex": "..."} gives the bytes as written whatever the type; other values
    need a scalar or sequence type id (records are given as hex or generated).
    """
    if isinstance(value, dict) and "hex" in value:
        return bytes.fromhex(value["hex"])
    if fmt == JSON_FORMAT:
        return json.dumps(value, separators=(",", ":")).encode()
    if schema_id in _SCALARS:
        return (_le_scalar if fmt == LE_BYTES else _postcard_scalar)(schema_id, value)
    if schema_id in _SEQUENCES:
        elem = _SEQUENCES[schema_id]
        if fmt == LE_BYTES:
            return b"".join(_le_scalar(elem, x) for x in value)
        return varint(len(value)) + b"".join(_postcard_scalar(elem, x) for x in value)
    raise ValueError(f"type 0x{schema_id:04X} needs a hex value")


# --- records the generators produce (postcard) -----------------------------


def _frame_header(w: Writer, seq: int, ts_us: int, frame_id: str) -> None:
    w.varint(seq).varint(ts_us).text(frame_id)


def imu_data(seq: int, ts_us: int, frame_id: str, angle: float) -> bytes:
    """ImuData: rotation about z by angle, gravity on z, covariances zero."""
    w = Writer()
    _frame_header(w, seq, ts_us, frame_id)
    for c in (0.0, 0.0, math.sin(angle / 2), math.cos(angle / 2)):
        w.f64(c)
    w.raw(b"\x00" * 72)
    for c in (0.0, 0.0, 0.5 * math.cos(angle)):
        w.f64(c)
    w.raw(b"\x00" * 72)
    for c in (0.0, 0.0, 9.81):
        w.f64(c)
    w.raw(b"\x00" * 72)
    return w.bytes()


def emf_raw_data(seq: int, ts_us: int, values: list[float]) -> bytes:
    w = Writer()
    _frame_header(w, seq, ts_us, "")
    w.varint(len(values))
    for v in values:
        w.f32(v)
    return w.bytes()


def magnetometer_data(seq: int, ts_us: int, phase: float, fingers: int) -> bytes:
    w = Writer()
    _frame_header(w, seq, ts_us, "hand")
    for c in (math.cos(phase), math.sin(phase), 0.0):
        w.f32(c)
    w.varint(fingers)
    for i in range(fingers):
        for c in (math.cos(phase + i), math.sin(phase + i), 0.1 * i):
            w.f32(c)
    return w.bytes()


def log_frame(ts: int, data: bytes) -> bytes:
    """A device log stream item: u64 LE timestamp, u16 LE length, data."""
    return struct.pack("<QH", ts, len(data)) + data


# Streams of the glove's worn hand (glove_physics.py); they need the fixture's "hand".
HAND_GENS = ("hand_emf", "hand_imu", "tactile", "tactile_zones")


class Generator:
    """Produces the n-th value of a stream at time t (seconds since start).

    spec keys: gen (counter, sine, imu, emf, magnetometer, bytes, cycle, log,
    example, value, and the worn hand's HAND_GENS), freq_hz, amplitude, size,
    values (hex list for cycle and log), frame_id, part (hand_imu).
    """

    def __init__(self, spec: dict, schema_id: int, fmt: int, phase: float = 0.0,
                 physics=None) -> None:
        self.spec = spec
        self.gen = spec.get("gen", "value")
        self.schema_id = schema_id
        self.fmt = fmt
        self.phase = phase
        self.physics = physics if self.gen in HAND_GENS else None

    def opened(self, t: float) -> None:
        """A host subscribed to the stream at time t."""
        if self.physics is not None:
            self.physics.stream_opened(self.gen, t)

    def value(self, n: int, t: float, ts_us: int, stored: bytes) -> bytes:
        s = self.spec
        freq = float(s.get("freq_hz", 0.5))
        amp = float(s.get("amplitude", 1.0))
        angle = 2 * math.pi * freq * t + self.phase
        g = self.gen
        if self.physics is not None:
            return self.physics.value(g, s, n, t, ts_us)
        if g == "counter":
            return encode_value(self.schema_id, n, self.fmt)
        if g == "sine":
            size = s.get("size")
            if size is None:
                return encode_value(self.schema_id, amp * math.sin(angle), self.fmt)
            vals = [amp * math.sin(angle + i * 2 * math.pi / size) for i in range(size)]
            return encode_value(self.schema_id, vals, self.fmt)
        if g == "imu":
            return imu_data(n, ts_us, s.get("frame_id", ""), amp * math.sin(angle))
        if g == "emf":
            size = int(s.get("size", 24))
            return emf_raw_data(n, ts_us, [amp * math.sin(angle + i) for i in range(size)])
        if g == "magnetometer":
            return magnetometer_data(n, ts_us, angle, int(s.get("fingers", 5)))
        if g == "bytes":
            size = int(s.get("size", 2000))
            return bytes((n + i) & 0xFF for i in range(size))
        if g == "cycle":
            vals = s["values"]
            return bytes.fromhex(vals[n % len(vals)])
        if g == "log":
            vals = s.get("values", ["00"])
            return log_frame(ts_us, bytes.fromhex(vals[n % len(vals)]))
        if g == "example":
            return Writer().text(f"EXAMPLE: tick {n}").bytes()
        return stored
