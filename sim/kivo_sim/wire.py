"""Frames, checksum and the varint forms of the device link.

Written on its own, without the C++ codec: a fault mirrored in the host's
encoder and decoder must not pass the tests that use this device.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

MAGIC = 0x4B
VERSION = 0x10
HEADER_SIZE = 18
CRC_SIZE = 2
MAX_PAYLOAD = 1480
FLAG_RETRANSMISSION = 0x01  # header flag of a request sent again


def _crc_table() -> list[int]:
    table = []
    for i in range(256):
        reg = i << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021) if reg & 0x8000 else (reg << 1)
        table.append(reg & 0xFFFF)
    return table


_TABLE = _crc_table()


def crc16_plain(data: bytes) -> int:
    """CRC-16 (poly 0x1021, init 0xFFFF, unreflected) of the bytes as given."""
    reg = 0xFFFF
    for b in data:
        reg = ((reg << 8) & 0xFFFF) ^ _TABLE[(reg >> 8) ^ b]
    return reg


def frame_crc(frame_without_crc: bytes) -> int:
    """The frame checksum: header and payload followed by two zero bytes."""
    return crc16_plain(bytes(frame_without_crc) + b"\x00\x00")


class DecodeError(Exception):
    """A frame that does not decode; the message is the error's name."""


@dataclass
class Frame:
    msg_type: int
    payload: bytes = b""
    session_id: int = 0
    seq: int = 0
    node_id: int = 0
    flags: int = 0
    version: int = VERSION
    reserved: bytes = b"\x00\x00"

    def encode(self, corrupt_crc: bool = False) -> bytes:
        head = struct.pack(
            "<BBBBII2sHH",
            MAGIC,
            self.version,
            self.msg_type,
            self.flags,
            self.session_id & 0xFFFFFFFF,
            self.seq & 0xFFFFFFFF,
            self.reserved,
            self.node_id & 0xFFFF,
            len(self.payload),
        )
        body = head + bytes(self.payload)
        crc = frame_crc(body)
        if corrupt_crc:
            crc ^= 0xFFFF
        return body + struct.pack("<H", crc)


def decode_frame(data: bytes) -> Frame:
    """Decodes one whole frame at the start of data (trailing bytes ignored)."""
    if len(data) < HEADER_SIZE:
        raise DecodeError("InsufficientData")
    if data[0] != MAGIC:
        raise DecodeError("InvalidMagic")
    if data[1] >> 4 != 1:
        raise DecodeError("UnsupportedVersion")
    (_, version, msg_type, flags, session_id, seq, reserved, node_id, plen) = struct.unpack_from(
        "<BBBBII2sHH", data
    )
    if len(data) < plen + HEADER_SIZE + CRC_SIZE:
        raise DecodeError("InsufficientData")
    if plen > MAX_PAYLOAD:
        raise DecodeError("PayloadTooLarge")
    end = HEADER_SIZE + plen
    (stored,) = struct.unpack_from("<H", data, end)
    if frame_crc(data[:end]) != stored:
        raise DecodeError("ChecksumError")
    return Frame(msg_type, bytes(data[HEADER_SIZE:end]), session_id, seq, node_id, flags, version,
                 bytes(reserved))


class FrameCutter:
    """Cuts whole frames out of a byte stream (the serial side).

    Same rules as the host: skip to the magic byte, drop one byte on a bad
    header or an oversized length, wait for the rest of a frame. The CRC is
    checked later, by decode_frame.
    """

    LIMIT = 65536

    def __init__(self) -> None:
        self.buf = bytearray()

    def feed(self, data: bytes) -> list[bytes]:
        self.buf += data
        if len(self.buf) > self.LIMIT:
            del self.buf[: len(self.buf) - self.LIMIT]
        out = []
        while True:
            i = self.buf.find(MAGIC)
            if i < 0:
                break
            if i:
                del self.buf[:i]
            if len(self.buf) < HEADER_SIZE:
                break
            if self.buf[1] >> 4 != 1:
                del self.buf[:1]
                continue
            (plen,) = struct.unpack_from("<H", self.buf, 16)
            if plen > MAX_PAYLOAD:
                del self.buf[:1]
                continue
            total = plen + HEADER_SIZE + CRC_SIZE
            if len(self.buf) < total:
                break
            out.append(bytes(self.buf[:total]))
            del self.buf[:total]
        return out


# --- postcard pieces -------------------------------------------------------


def varint(value: int) -> bytes:
    """Unsigned LEB128 (postcard varint)."""
    if value < 0:
        raise ValueError("varint of a negative number")
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        if value:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(value: int) -> int:
    return (value << 1) ^ (value >> 63) if value < 0 else value << 1


def unzigzag(value: int) -> int:
    return (value >> 1) ^ -(value & 1)


class Reader:
    """Reads postcard fields; raises DecodeError("DeserializeError") when short."""

    def __init__(self, data: bytes, pos: int = 0) -> None:
        self.data = bytes(data)
        self.pos = pos

    def varint(self, bits: int = 64) -> int:
        max_len = (bits + 6) // 7
        value = 0
        for i in range(max_len):
            if self.pos >= len(self.data):
                raise DecodeError("DeserializeError")
            b = self.data[self.pos]
            self.pos += 1
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                if value >> bits:
                    raise DecodeError("DeserializeError")
                return value
        raise DecodeError("DeserializeError")

    def u8(self) -> int:
        return self.take(1)[0]

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise DecodeError("DeserializeError")
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def rest(self) -> bytes:
        out = self.data[self.pos :]
        self.pos = len(self.data)
        return out


class Writer:
    """Builds postcard bytes."""

    def __init__(self) -> None:
        self.out = bytearray()

    def varint(self, v: int) -> "Writer":
        self.out += varint(v)
        return self

    def ivarint(self, v: int) -> "Writer":
        self.out += varint(zigzag(v))
        return self

    def u8(self, v: int) -> "Writer":
        self.out.append(v & 0xFF)
        return self

    def raw(self, b: bytes) -> "Writer":
        self.out += b
        return self

    def text(self, s: str) -> "Writer":
        b = s.encode()
        self.out += varint(len(b)) + b
        return self

    def f32(self, v: float) -> "Writer":
        self.out += struct.pack("<f", v)
        return self

    def f64(self, v: float) -> "Writer":
        self.out += struct.pack("<d", v)
        return self

    def bytes(self) -> bytes:
        return bytes(self.out)
