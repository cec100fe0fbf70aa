"""Subscriptions, pushed values, fragments both ways and publish streams."""

import struct

from conftest import frame, read_vi, vi


def subscribe(sim, resource_id: int, request_id: int = 1, session: int = 0x55) -> int:
    sim.send(frame(0x32, b"\x01" + vi(request_id) + vi(resource_id) + b"\x64", session=session,
                   node=1))
    # A stream already open keeps pushing its values meanwhile.
    got = sim.recv_type(0x33)
    assert got["payload"][:3] == b"\x00\x00\x01"
    rid, pos = read_vi(got["payload"], 3)
    stream_id, pos = read_vi(got["payload"], pos)
    rate, pos = read_vi(got["payload"], pos)
    assert (rid, rate, pos) == (request_id, 100, len(got["payload"]))
    return stream_id


def test_subscription_pushes_counter_values_until_cancelled(sim):
    sid = subscribe(sim, 6)
    assert subscribe(sim, 6, request_id=2) == sid  # same resource, same stream
    values = []
    while len(values) < 3:
        f = sim.recv_type(0x50)
        assert (f["session"], f["node"]) == (0x55, 1)
        stream_id, pos = read_vi(f["payload"], 0)
        _, pos = read_vi(f["payload"], pos)  # device timestamp
        value, pos = read_vi(f["payload"], pos)
        assert stream_id == sid and pos == len(f["payload"])
        values.append(value)
    assert values == list(range(values[0], values[0] + 3))

    got = sim.ask(0x34, b"\x01\x03" + vi(sid), session=0x55, node=1)
    while got["type"] == 0x50:
        got = sim.recv()
    assert (got["type"], got["payload"]) == (0x35, b"\x00\x00\x01")
    assert sim.cmd(cmd="state")["streams"] == []


def test_fixed_stream_id_and_status_knob(sim):
    sim.cmd(cmd="resource", path="blob", stream_id=7)
    assert subscribe(sim, 7) == 7
    sim.cmd(cmd="status", type=0x32, status=5)
    got = sim.ask(0x32, b"\x01\x05\x06\x64", node=1)
    assert got["payload"] == b"\x05\x00\x01"
    assert [s["stream_id"] for s in sim.cmd(cmd="state")["streams"]] == [7]


def read_fragment(f: dict) -> dict:
    p = f["payload"]
    names = ("stream_id", "timestamp", "total_len", "offset", "index", "count")
    out, pos = {}, 0
    for name in names:
        out[name], pos = read_vi(p, pos)
    out["data"] = p[pos:]
    out["seq"] = f["seq"]
    return out


def test_large_value_goes_out_as_fragments(sim):
    sid = subscribe(sim, 7)
    value = bytes(i * 7 & 0xFF for i in range(3000))
    sent = sim.cmd(cmd="push", path="blob", hex=value.hex(), timestamp=1234,
                   fragments={"order": [2, 0, 1], "duplicate": [0]})
    assert sent == {"ok": True, "stream_id": sid, "frames": 4}
    frags = [read_fragment(sim.recv_type(0x51)) for _ in range(4)]
    assert [f["index"] for f in frags] == [2, 0, 1, 0]
    base = frags[1]["seq"]
    for f in frags:
        assert (f["stream_id"], f["timestamp"], f["total_len"], f["count"]) == (sid, 1234, 3000, 3)
        assert (f["offset"], f["seq"]) == (f["index"] * 1024, base + f["index"])
    sizes = {f["index"]: len(f["data"]) for f in frags}
    assert sizes == {0: 1024, 1: 1024, 2: 952}
    joined = b"".join(next(f["data"] for f in frags if f["index"] == i) for i in range(3))
    assert joined == value

    # A value of up to 1400 bytes is one 0x50 frame.
    sim.cmd(cmd="push", path="blob", hex="ab" * 1400, timestamp=1)
    f = sim.recv_type(0x50)
    assert f["payload"] == vi(sid) + b"\x01" + b"\xab" * 1400


def test_fragment_faults(sim):
    subscribe(sim, 7)
    sim.cmd(cmd="push", path="blob", hex="00" * 2100, timestamp=9,
            fragments={"omit": [1], "total_len": 5000, "count": 4, "offset_error": 3,
                       "offset_error_at": [2]})
    frags = [read_fragment(sim.recv_type(0x51)) for _ in range(2)]
    assert [(f["index"], f["offset"], f["total_len"], f["count"]) for f in frags] == [
        (0, 0, 5000, 4), (2, 2051, 5000, 4)]


def test_host_published_values_are_reassembled(sim):
    got = sim.ask(0x30, b"\x01\x01\x08\x64", session=0x55, node=1)
    assert got["type"] == 0x31
    _, pos = read_vi(got["payload"], 3)
    sid, _ = read_vi(got["payload"], pos)

    # One frame with the host's fixed prefix: u16 stream id, u64 timestamp.
    sim.send(frame(0x50, struct.pack("<HQ", sid, 5) + b"\x01\x02", session=0x55, seq=2, node=1))
    # 1401 bytes as two fragments, the second first.
    value = bytes(range(256)) * 5 + bytes(121)
    head = lambda off, i: vi(sid) + vi(6) + vi(1401) + vi(off) + vi(i) + vi(2)  # noqa: E731
    sim.send(frame(0x51, head(1024, 1) + value[1024:], session=0x55, seq=4, node=1))
    sim.send(frame(0x51, head(0, 0) + value[:1024], session=0x55, seq=3, node=1))
    sim.sync()
    state = sim.cmd(cmd="state")
    assert state["streams"][0]["received"] == ["0102", value.hex()]
    events = [e for e in sim.capture() if e["dir"] == "event"]
    assert [(e["timestamp"], e["frames"], e["hex"]) for e in events] == [
        (5, 1, "0102"), (6, 2, value.hex())]


def test_host_fragments_beyond_the_limits_are_not_kept(sim):
    head = lambda off, i, n: vi(1) + vi(7) + vi(1401) + vi(off) + vi(i) + vi(n)  # noqa: E731
    sim.send(frame(0x51, head(0, 0, 65) + b"\x00" * 8))
    sim.send(frame(0x51, head(0xFFFFFFF0, 0, 2) + b"\x00" * 8))
    sim.sync()
    events = [e for e in sim.capture() if e["dir"] == "event"]
    assert [(e["event"], e["count"], e["offset"]) for e in events] == [
        ("fragment_refused", 65, 0), ("fragment_refused", 2, 0xFFFFFFF0)]
