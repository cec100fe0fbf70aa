"""Fixture values as the device stores them, written out by hand."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from kivo_sim import fixture, values  # noqa: E402

PC, JS, LE = values.POSTCARD, values.JSON_FORMAT, values.LE_BYTES


@pytest.mark.parametrize(
    "schema_id, value, fmt, expected",
    [
        (0x01, 200, PC, "c8"),                 # u8: one raw byte
        (0x02, 300, PC, "ac02"),               # u16: varint
        (0x04, 2**64 - 1, PC, "ffffffffffffffffff01"),
        (0x05, -1, PC, "ff"),                  # i8: one raw byte
        (0x06, -2, PC, "03"),                  # i16: zigzag varint
        (0x08, -(2**63), PC, "ffffffffffffffffff01"),
        (0x09, 1.0, PC, "0000803f"),
        (0x0A, -2.0, PC, "00000000000000c0"),
        (0x0B, True, PC, "01"),
        (0x0C, "ab", PC, "026162"),
        (0x11, [1, 2], PC, "020102"),
        (0x13, [-1, 1], PC, "020102"),
        (0x14, [0.5], PC, "010000003f"),
        (0x02, 300, LE, "2c01"),
        (0x07, -2, LE, "feffffff"),
        (0x0C, "ab", LE, "6162"),
        (0x12, [1, 2], LE, "01000200"),
        (0x0B, False, JS, "false".encode().hex()),
        (0x14, [0.5, 1], JS, "[0.5,1]".encode().hex()),
        (0x0105, {"hex": "0a0b"}, PC, "0a0b"),
    ],
)
def test_encode_value(schema_id, value, fmt, expected):
    assert values.encode_value(schema_id, value, fmt).hex() == expected


def test_records_need_hex():
    with pytest.raises(ValueError, match="0x0105"):
        values.encode_value(0x0105, 1)


def test_fixture_merges_types_and_overrides_per_node():
    fx = fixture.from_dict({
        "node_types": [
            {"type_id": 1, "resources": [{"resource_id": 1, "path": "a", "schema_id": 2, "value": 1}]},
            {"type_id": 1, "resources": [{"resource_id": 1, "path": "dup", "schema_id": 2},
                                         {"resource_id": 2, "path": "b", "access": "get,set,sub",
                                          "schema_id": 1, "value": 2}]},
        ],
        "nodes": [{"node_id": 5, "type_id": 1, "path": "/left/", "values": {"a": 9}},
                  {"node_id": 6, "type_id": 9, "path": "unknown"}],
    })
    got = [(r.full_path, r.node.node_id, r.info.resource_id, r.info.access, r.value.hex())
           for r in fx.resources]
    assert got == [("left//a", 5, 1, 1, "09"), ("left//b", 5, 2, 7, "02")]
    assert fx.by_path("/left//b") is fx.resources[1]
