"""The device's own codec against golden bytes written down by hand."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from conftest import crc, frame  # noqa: E402
from kivo_sim import wire  # noqa: E402

DISCOVER = bytes.fromhex("4b10 0000 00000000 00000000 0000 0000 0200 0100 1cd1")
GET = bytes.fromhex("4b10 2000 78563412 07000000 0000 0300 0300 010005 64c6")


def test_crc_golden_values():
    assert wire.crc16_plain(b"123456789") == 0x29B1
    # The frame CRC runs over two extra zero bytes, unlike the plain CRC.
    assert wire.crc16_plain(DISCOVER[:20]) == 0x46BD
    assert wire.frame_crc(DISCOVER[:20]) == 0xD11C == crc(DISCOVER[:20])


@pytest.mark.parametrize(
    "golden, built",
    [
        (DISCOVER, wire.Frame(0x00, b"\x01\x00")),
        (GET, wire.Frame(0x20, b"\x01\x00\x05", session_id=0x12345678, seq=7, node_id=3)),
    ],
)
def test_frames_encode_and_decode_as_written(golden, built):
    assert built.encode() == golden
    assert frame(built.msg_type, built.payload, built.session_id, built.seq, built.node_id) == golden
    got = wire.decode_frame(golden + b"\xAA\xBB")
    assert (got.msg_type, got.payload, got.session_id, got.seq, got.node_id) == (
        built.msg_type, built.payload, built.session_id, built.seq, built.node_id)


@pytest.mark.parametrize("index", range(len(GET)))
def test_any_changed_byte_fails_to_decode(index):
    bad = bytearray(GET)
    bad[index] ^= 0x01
    with pytest.raises(wire.DecodeError):
        wire.decode_frame(bytes(bad))


@pytest.mark.parametrize(
    "n, encoded", [(0, "00"), (127, "7f"), (128, "8001"), (50000, "d08603"), (0x10000001, "8180808001")]
)
def test_varint(n, encoded):
    assert wire.varint(n).hex() == encoded
    assert wire.Reader(bytes.fromhex(encoded)).varint() == n


@pytest.mark.parametrize("n, z", [(0, 0), (-1, 1), (1, 2), (-2, 3), (-1_000_000, 1_999_999)])
def test_zigzag(n, z):
    assert wire.zigzag(n) == z and wire.unzigzag(z) == n


def test_cutter_skips_junk_and_broken_headers_and_waits_for_the_rest():
    c = wire.FrameCutter()
    junk = b"\x00\x4b\x20" + bytes(16)  # stray magic with a bad version
    assert c.feed(junk + GET[:10]) == []
    assert c.feed(GET[10:] + DISCOVER) == [GET, DISCOVER]
    oversized = bytes.fromhex("4b10 2000 00000000 00000000 0000 0000 c905")  # payload_len 1481
    assert c.feed(oversized + DISCOVER) == [DISCOVER]
