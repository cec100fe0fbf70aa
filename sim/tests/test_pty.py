"""The serial side: a pty pair carrying the same frames as a byte stream."""

import os
import select

import pytest
from conftest import Pty, frame, parse

DISCOVER = bytes.fromhex("4b100000000000000000000000000000020001001cd1")
SN = b"SN-0001" + bytes(9)


@pytest.fixture
def port(start):
    sim = start("--pty")
    p = Pty(sim.ready["pty"])
    yield sim, p
    p.close()


def test_discover_over_the_pty_in_pieces_and_with_noise(port):
    sim, p = port
    # The host's bytes may come split and behind noise, like any serial line.
    p.write(b"\x00\x4b\x20" + DISCOVER[:7])
    p.write(DISCOVER[7:])
    got = parse(p.read_frame())
    assert got["type"] == 0x01
    # USB devices report no address.
    assert got["payload"] == b"\x00\x00\x01" + b"\xfe\x01" + b"\x01\x02\x03" + b"\x00" + SN + bytes(4)


def test_junk_broken_header_and_split_before_a_frame(port):
    sim, p = port
    sim.cmd(cmd="junk", hex="0102")
    sim.cmd(cmd="broken_header")
    sim.cmd(cmd="split", at=5, pause_ms=20)
    get = frame(0x20, b"\x01\x00\x04", seq=8, node=1)
    p.write(get)
    assert p.read(2) == b"\x01\x02"
    assert p.read(18) == b"\x4b\x20" + bytes(16)
    assert parse(p.read_frame())["payload"] == b"\x00\x00\x01\x00\x00\x64"
    junk = [e for e in sim.capture() if "junk" in e]
    assert junk[0]["junk"] == "01024b20" + "00" * 16


def test_pty_close_ends_the_port(port):
    sim, p = port
    sim.cmd(cmd="pty_close")
    r, _, _ = select.select([p.fd], [], [], 5)
    assert r
    try:
        data = os.read(p.fd, 16)
    except OSError:  # EIO: the other end is gone
        data = b""
    assert data == b""


def test_coalesced_frames_and_raw_bytes(port):
    sim, p = port
    sim.cmd(cmd="coalesce", count=2)
    p.write(frame(0x20, b"\x01\x00\x04", seq=1, node=1) + frame(0x20, b"\x01\x00\x05", seq=2, node=1))
    first, second = parse(p.read_frame()), parse(p.read_frame())
    assert (first["seq"], second["seq"]) == (1, 2)
    sim.cmd(cmd="raw", hex="4b10c905")
    assert p.read(4) == b"\x4b\x10\xc9\x05"
