"""Starts the simulated device and talks to it with frames built here by hand.

The helpers below are deliberately separate from kivo_sim: a bitwise CRC and
a plain varint, so a fault in the device's own codec cannot hide itself.
"""

from __future__ import annotations

import os
import select
import socket
import struct
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from kivo_sim.launcher import SimProcess  # noqa: E402

SIM = Path(__file__).resolve().parents[1] / "simdevice.py"
FIXTURE = Path(__file__).resolve().parent / "device.json"


def crc(data: bytes) -> int:
    reg = 0xFFFF
    for b in data + b"\x00\x00":
        reg ^= b << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021) & 0xFFFF if reg & 0x8000 else (reg << 1) & 0xFFFF
    return reg


def vi(n: int) -> bytes:
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


def read_vi(buf: bytes, pos: int) -> tuple[int, int]:
    n = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, pos


def frame(msg_type: int, payload: bytes, session: int = 0, seq: int = 0, node: int = 0,
          flags: int = 0) -> bytes:
    head = struct.pack("<BBBBIIHHH", 0x4B, 0x10, msg_type, flags, session, seq, 0, node,
                       len(payload))
    return head + payload + struct.pack("<H", crc(head + payload))


def parse(raw: bytes) -> dict:
    """Checks a received frame completely and returns its fields."""
    assert raw[0] == 0x4B and raw[1] >> 4 == 1, raw.hex()
    plen = struct.unpack_from("<H", raw, 16)[0]
    assert len(raw) == plen + 20, raw.hex()
    assert struct.unpack_from("<H", raw, 18 + plen)[0] == crc(raw[: 18 + plen]), raw.hex()
    return {
        "type": raw[2],
        "session": struct.unpack_from("<I", raw, 4)[0],
        "seq": struct.unpack_from("<I", raw, 8)[0],
        "node": struct.unpack_from("<H", raw, 14)[0],
        "payload": raw[18 : 18 + plen],
    }


class Sim(SimProcess):
    def __init__(self, tmp: Path, *args: str, any_session: bool = True) -> None:
        # Frames built here talk without a session until a test opens one.
        knobs = ("--set", '{"cmd":"require_session","on":"auto"}') if any_session else ()
        super().__init__(kind=None, udp=None, log=tmp / "capture.jsonl", extra=(*knobs, *args),
                         python=sys.executable)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(5)
        if "udp_port" in self.ready:
            self.addr = ("127.0.0.1", self.ready["udp_port"])

    def send(self, raw: bytes) -> None:
        self.sock.sendto(raw, self.addr)

    def recv(self) -> dict:
        return parse(self.sock.recv(2048))

    def ask(self, msg_type: int, payload: bytes, **kw) -> dict:
        self.send(frame(msg_type, payload, **kw))
        return self.recv()

    def recv_type(self, msg_type: int) -> dict:
        """Next frame of one type, skipping stream values pushed meanwhile."""
        while True:
            f = self.recv()
            if f["type"] == msg_type:
                return f

    def sync(self) -> None:
        """Returns once the device has handled every datagram sent before.

        Control lines travel another way and may overtake datagrams, so the
        barrier is a DISCOVER answered on the same socket pair.
        """
        self.send(frame(0x00, b"\x01\x00", seq=0xC0FFEE))
        while self.recv_type(0x01)["seq"] != 0xC0FFEE:
            pass

    def received(self, msg_type: int) -> int:
        return self.cmd(cmd="state")["counts"].get(f"rx_0x{msg_type:02x}", 0)

    def send_unanswered(self, raw: bytes) -> None:
        """Sends a frame the device will not answer and waits until it has it."""
        before = self.received(raw[2])
        self.send(raw)
        for _ in range(1000):
            if self.received(raw[2]) > before:
                return
        raise AssertionError(f"device never got {raw.hex()}")

    def close(self) -> None:
        self.sock.close()
        super().close()


@pytest.fixture
def start(tmp_path):
    sims = []

    def _start(*args: str, fixture: Path | None = FIXTURE) -> Sim:
        extra = ["--fixture", str(fixture)] if fixture else []
        s = Sim(tmp_path, *args, *extra)
        sims.append(s)
        return s

    yield _start
    for s in sims:
        s.close()


@pytest.fixture
def sim(start):
    return start("--udp", "127.0.0.1:0")


@pytest.fixture(scope="module")
def shared_sim(tmp_path_factory):
    """One device for table tests that change no state."""
    s = Sim(tmp_path_factory.mktemp("sim"), "--udp", "127.0.0.1:0", "--fixture", str(FIXTURE))
    yield s
    s.close()


class Pty:
    """The host end of the sim's pty: raw bytes in and out."""

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)

    def write(self, data: bytes) -> None:
        os.write(self.fd, data)

    def read(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            r, _, _ = select.select([self.fd], [], [], 5)
            assert r, f"timed out after {out.hex()}"
            out += os.read(self.fd, n - len(out))
        return out

    def read_frame(self) -> bytes:
        head = self.read(18)
        return head + self.read(struct.unpack_from("<H", head, 16)[0] + 2)

    def close(self) -> None:
        os.close(self.fd)


HELLO_PAYLOAD = b"\x01\xe8\x07\x03"  # heartbeat 1000 ms, 3 misses
