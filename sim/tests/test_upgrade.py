"""The device side of a firmware upgrade: erase, chunks, processing, reboot."""

import time
from pathlib import Path

from conftest import frame, read_vi, vi

GLOVE = Path(__file__).resolve().parents[1] / "fixtures" / "glove.json"
CONTROL, DATA, STATUS = 20, 21, 22
IDLE, RECEIVING, UPGRADING, REBOOTING, FAILED, ERASING, READY = range(7)


def answer(sim, msg_type: int, payload: bytes) -> dict:
    """The answer to one request; status values pushed meanwhile are kept for `pushes`."""
    sim.send(frame(msg_type, payload, node=1))
    while True:
        f = sim.recv()
        if f["type"] == msg_type + 1:
            return f
        sim.__dict__.setdefault("stash", []).append(f)


def set_value(sim, rid: int, value: bytes) -> dict:
    return answer(sim, 0x22, b"\x01\x00\x00" + rid.to_bytes(2, "little") + value)


def data(total: int, offset: int, chunk: bytes, last: bool) -> bytes:
    return vi(total) + vi(offset) + vi(len(chunk)) + chunk + bytes([last])


def status(payload: bytes) -> tuple:
    state, pos = read_vi(payload, 0)
    progress, tag = payload[pos], payload[pos + 1]
    return (state, progress, read_vi(payload, pos + 2)[0] if tag else None)


def pushes(sim, until: int) -> list:
    """Status values pushed on the subscription up to the state `until`."""
    seen = []
    stash = sim.__dict__.setdefault("stash", [])
    while not seen or seen[-1][0] != until:
        f = stash.pop(0) if stash else sim.recv()
        if f["type"] != 0x50:
            continue
        p = f["payload"]
        _, pos = read_vi(p, 0)
        _, pos = read_vi(p, pos)
        seen.append(status(p[pos:]))
    return seen


def subscribe(sim) -> None:
    got = answer(sim, 0x32, b"\x01\x01" + vi(STATUS) + b"\x64")
    assert got["payload"][:3] == b"\x00\x00\x01"


def test_full_upgrade_then_reboot_keeps_the_image(start):
    sim = start("--udp", "127.0.0.1:0", fixture=GLOVE)
    sim.cmd(cmd="upgrade", erase_ms=60, process_ms=60, down_ms=200)
    subscribe(sim)
    assert pushes(sim, IDLE) == [(IDLE, 0, None)]  # the current status, at once
    image = bytes(range(256)) * 2 + b"xyz"
    assert set_value(sim, CONTROL, vi(1) + vi(len(image)))["payload"] == b"\x00\x00\x01"
    assert pushes(sim, READY) == [(ERASING, 0, None), (ERASING, 50, None), (READY, 100, None)]
    for offset in (0, 200, 200, 400):  # a repeated chunk is accepted
        chunk = image[offset:offset + 200]
        got = set_value(sim, DATA, data(len(image) if offset == 0 else 0, offset, chunk,
                                        offset == 400))
        assert got["payload"] == b"\x00\x00\x01"
    seen = pushes(sim, REBOOTING)
    assert seen[-4:] == [(RECEIVING, 100, None), (UPGRADING, 0, None), (UPGRADING, 50, None),
                         (REBOOTING, 100, None)]
    deadline = time.monotonic() + 5
    while not sim.cmd(cmd="state")["down"]:
        assert time.monotonic() < deadline
    assert sim.cmd(cmd="state")["streams"] == []
    while sim.cmd(cmd="state")["down"]:
        assert time.monotonic() < deadline
    got = sim.ask(0x20, b"\x01\x00" + vi(STATUS), node=1)
    assert got["payload"] == b"\x00\x00\x01\x00\x00" + bytes([IDLE, 0, 0])
    report = sim.cmd(cmd="upgrade")
    assert bytes.fromhex(report["image_hex"]) == image
    assert [(c["offset"], c["size"], c["total_size"], c["is_last"]) for c in report["chunks"]] == [
        (0, 200, 515, False), (200, 200, 0, False), (200, 200, 0, False), (400, 115, 0, True)]
    assert (report["prepares"], report["reboots"]) == ([515], 1)


def ready(start, size: int):
    """A device that took Prepare for `size` bytes and is Ready, its status subscribed."""
    sim = start("--udp", "127.0.0.1:0", fixture=GLOVE)
    sim.cmd(cmd="upgrade", erase_ms=20, push_erasing=False)
    subscribe(sim)
    pushes(sim, IDLE)
    set_value(sim, CONTROL, vi(1) + vi(size))
    assert pushes(sim, READY) == [(READY, 100, None)]
    return sim


def test_wrong_offset_fails_with_code_4_and_erase_failure_carries_its_code(start):
    sim = ready(start, 100)
    assert set_value(sim, DATA, data(100, 10, b"a" * 10, False))["payload"] == b"\x02\x00\x01"
    assert pushes(sim, FAILED) == [(FAILED, 0, 4)]

    sim.cmd(cmd="upgrade", fail_erase=9)
    set_value(sim, CONTROL, vi(1) + vi(100))
    assert pushes(sim, FAILED) == [(FAILED, 0, 9)]


def test_late_acks_leave_late(start):
    sim = start("--udp", "127.0.0.1:0", fixture=GLOVE)
    sim.cmd(cmd="upgrade", erase_ms=10, late_acks=1, late_ms=300)
    set_value(sim, CONTROL, vi(1) + vi(4))
    while sim.cmd(cmd="upgrade")["state"] != READY:
        pass
    t0 = time.monotonic()
    assert set_value(sim, DATA, data(4, 0, b"ab", False))["payload"] == b"\x00\x00\x01"
    assert time.monotonic() - t0 >= 0.3


def test_cancel_drops_to_idle_and_requests_keep_their_order(start):
    sim = ready(start, 100)
    set_value(sim, DATA, data(100, 0, b"a" * 10, False))
    assert set_value(sim, CONTROL, vi(2) + vi(0))["payload"] == b"\x00\x00\x01"
    assert pushes(sim, IDLE)[-1] == (IDLE, 0, None)
    assert sim.cmd(cmd="upgrade")["requests"] == ["prepare 100", "chunk 0", "cancel"]
