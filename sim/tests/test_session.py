"""DISCOVER, HELLO, heartbeat, session close, capability pages and time sync."""

import socket
import time

import pytest
from conftest import HELLO_PAYLOAD as HELLO
from conftest import FIXTURE, Sim, frame, read_vi, vi

SN = b"SN-0001" + bytes(9)


def discover_body(device_type: int, port: int, ip: str) -> bytes:
    return b"\x00\x00\x01" + vi(device_type) + b"\x01\x02\x03" + vi(port) + SN + socket.inet_aton(ip)


def test_discover_answers_sender_or_reply_port(sim):
    port = sim.ready["udp_port"]
    # The golden DISCOVER: seq 0, reply port 0, so the answer goes to the sender.
    sim.send(bytes.fromhex("4b100000000000000000000000000000020001001cd1"))
    got = sim.recv()
    assert (got["type"], got["seq"], got["session"]) == (0x01, 0, 0)
    assert got["payload"] == discover_body(254, port, "127.0.0.1")

    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    other.settimeout(5)
    sim.cmd(cmd="discover", ipv4="192.0.2.7", port=7447, device_type=2)
    sim.send(frame(0x00, b"\x01" + vi(other.getsockname()[1]), seq=1))
    raw, src = other.recvfrom(2048)
    other.close()
    assert src == sim.addr  # answered from the device's own socket
    assert raw[2] == 0x01 and raw[8] == 1
    assert raw[18:-2] == discover_body(2, 7447, "192.0.2.7")


def test_discover_on_the_broadcast_listener_answers_from_the_device_socket(start):
    s = start("--udp", "127.0.0.1:0", "--broadcast", "127.0.0.1:0", "--kind", "glove")
    s.sock.sendto(frame(0x00, b"\x01" + vi(s.sock.getsockname()[1]), seq=1),
                  ("127.0.0.1", s.ready["broadcast_port"]))
    raw, src = s.sock.recvfrom(2048)
    assert src == s.addr
    assert raw[18:-2] == discover_body(1, s.ready["udp_port"], "127.0.0.1")




@pytest.mark.parametrize(
    "knobs, expected",
    [
        ({}, "000001" "8180808001" "e807" "03" "00"),
        ({"session_id": 5, "heartbeat_interval_ms": 200, "session_timeout_count": 2, "last_u64": 300},
         "000001" "05" "c801" "02" "ac02"),
        ({"version": 0x10, "session_id": 1, "last_u64": None}, "000010" "01" "e807" "03"),
    ],
)
def test_hello(sim, knobs, expected):
    if knobs:
        sim.cmd(cmd="hello", **knobs)
    got = sim.ask(0x02, HELLO, seq=9)
    assert (got["type"], got["seq"], got["session"]) == (0x03, 9, 0)
    assert got["payload"].hex() == expected


def test_heartbeat_status_drop_and_silence(sim):
    sim.ask(0x02, HELLO)
    sid = 0x10000001

    def beat(seq: int) -> None:
        sim.send(frame(0x04, b"\x01" + vi(int(time.time() * 1e6)), session=sid, seq=seq))

    def answered() -> list:
        # A GET after the heartbeats: everything before its answer was the
        # heartbeats' answers, in order (one socket pair keeps the order).
        sim.send(frame(0x20, b"\x01\x00\x05", session=sid, seq=999, node=1))
        seqs = []
        while (f := sim.recv())["seq"] != 999:
            assert f["type"] == 0x05 and f["payload"][:2] == b"\x00\x00"
            seqs.append(f["seq"])
        return seqs

    sim.cmd(cmd="heartbeat", drop_nth=[2])
    for seq in (1, 2, 3):
        beat(seq)
    assert answered() == [1, 3]

    sim.cmd(cmd="heartbeat", silent=True)
    beat(4)
    assert answered() == []
    sim.cmd(cmd="heartbeat", silent=False, status=7)
    beat(5)
    assert sim.recv()["payload"] == b"\x07\x00\x01"
    faults = [e for e in sim.capture() if e.get("fault") == "heartbeat"]
    assert [e["seq"] for e in faults] == [2, 4]


def test_session_close_ends_the_session_and_its_streams(sim):
    sim.ask(0x02, HELLO)
    sid = 0x10000001
    assert sim.ask(0x32, b"\x01\x01\x06\x64", session=sid, node=1)["payload"][:3] == b"\x00\x00\x01"
    sim.send(frame(0x06, b"\x01\x00", session=sid, seq=4))
    got = sim.recv_type(0x07)
    assert (got["payload"], got["session"], got["seq"]) == (b"\x00\x00\x01", sid, 4)
    state = sim.cmd(cmd="state")
    assert state["sessions"] == {} and state["streams"] == []


def test_a_device_refuses_a_session_it_did_not_open(tmp_path):
    # As a device starts: one restarted on the same port answers its
    # predecessor's session "Session not found", which ends it at the host.
    s = Sim(tmp_path, "--udp", "127.0.0.1:0", "--fixture", str(FIXTURE), any_session=False)
    try:
        assert s.ask(0x04, b"\x01\x00", session=0x10000001)["payload"][:2] == b"\x11\x00"
        s.ask(0x02, HELLO)
        assert s.ask(0x04, b"\x01\x00", session=0x10000001)["payload"][:2] == b"\x00\x00"
    finally:
        s.close()


def test_session_ids_are_checked_once_a_session_was_opened(sim):
    def heartbeat_status(session: int) -> bytes:
        return sim.ask(0x04, b"\x01\x00", session=session)["payload"][:2]

    assert heartbeat_status(77) == b"\x00\x00"  # before any HELLO: any id
    sim.ask(0x02, HELLO)
    assert heartbeat_status(77) == b"\x11\x00"  # 17, session not found
    assert heartbeat_status(0x10000001) == b"\x00\x00"
    assert sim.ask(0x20, b"\x01\x00\x04", session=77, node=1)["payload"] == b"\x11\x00\x01\x00\x00"
    sim.cmd(cmd="require_session", on=False)
    assert heartbeat_status(77) == b"\x00\x00"


# Node-type entries of device.json as the page layout writes them.
TYPE1 = ("01" "05"
         "04" "0472617465" "03" "02" "00" "00"
         "05" "046e616d65" "01" "0c" "00" "00"
         "06" "05636f756e74" "05" "03" "00" "00"
         "07" "04626c6f62" "04" "11" "00" "00"
         "08" "03636d64" "08" "11" "00" "00")
TYPE2 = "02" "01" "01" "0178" "01" "01" "00" "00"
NODE1 = "01" "01" "00"
NODE3 = "03" "02" "0361726d"


@pytest.mark.parametrize(
    "caps, req_type, page, expected",
    [
        ({}, 0x08, 0, "2a" "01" "00" "02" + TYPE1 + TYPE2),
        ({"page_size": 1}, 0x08, 1, "2a" "02" "01" "01" + TYPE2),
        ({"node_page_size": 1}, 0x0A, 0, "2a" "02" "00" "01" + NODE1),
        ({}, 0x0A, 0, "2a" "01" "00" "02" + NODE1 + NODE3),
        ({"endless": True, "page_size": 1}, 0x08, 200, "2a" "02" "00" "01" + TYPE1),
    ],
)
def test_capability_pages(shared_sim, caps, req_type, page, expected):
    sim = shared_sim
    sim.cmd(cmd="caps", **{"page_size": 4, "node_page_size": 16, "endless": False, **caps})
    got = sim.ask(req_type, b"\x01\x2a" + bytes([page]), session=1)
    assert got["type"] == req_type + 1
    assert got["payload"][:3] == b"\x00\x00\x01"
    assert got["payload"][3:].hex() == expected


def test_capability_page_past_the_end_is_not_found(sim):
    assert sim.ask(0x08, b"\x01\x01\x05", session=1)["payload"] == b"\x03\x00\x01"


def test_time_sync_reports_skewed_clock_and_applies_the_offset(sim):
    sim.cmd(cmd="time", skew_us=1_000_000, delay_in_ms=2, delay_out_ms=2)

    def device_ahead_by(ahead: int) -> None:
        t1 = int(time.time() * 1e6)
        got = sim.ask(0x0C, b"\x01" + vi(t1), session=1)
        t4 = int(time.time() * 1e6)
        assert got["type"] == 0x0D and got["payload"][:3] == b"\x00\x00\x01"
        first, pos = read_vi(got["payload"], 3)
        t2, pos = read_vi(got["payload"], pos)
        t3, pos = read_vi(got["payload"], pos)
        # Causal order once the device clock is taken back by `ahead`.
        assert first == t1 and t1 <= t2 - ahead <= t3 - ahead <= t4

    device_ahead_by(1_000_000)
    assert sim.ask(0x0E, b"\x01" + vi(1_999_999), session=1)["payload"] == b"\x00\x00\x01"  # -1e6
    assert sim.cmd(cmd="state")["offset_us"] == -1_000_000
    device_ahead_by(0)


def test_time_offset_refused_keeps_the_clock(sim):
    sim.cmd(cmd="status", type=0x0E, status=4)
    assert sim.ask(0x0E, b"\x01\x02", session=1)["payload"] == b"\x04\x00\x01"
    assert sim.cmd(cmd="state")["offset_us"] == 0


def test_session_expires_when_heartbeats_stop(sim):
    sim.cmd(cmd="hello", heartbeat_interval_ms=20, session_timeout_count=1)
    sid = 0x10000001
    sim.ask(0x02, HELLO)
    # Expiry starts once the stream is open, so a slow start cannot find the session gone.
    assert sim.ask(0x32, b"\x01\x01\x06\x64", session=sid, node=1)["payload"][:2] == b"\x00\x00"
    assert sim.cmd(cmd="state")["streams"]
    sim.cmd(cmd="expire")
    deadline = time.monotonic() + 10  # the device's own timer ends it, every 20 ms
    while sim.cmd(cmd="state")["expired"] != [sid]:
        assert time.monotonic() < deadline, "the session never expired"
    state = sim.cmd(cmd="state")
    assert (state["sessions"], state["streams"]) == ({}, [])
    sim.send(frame(0x04, b"\x01\x00", session=sid))
    assert sim.recv_type(0x05)["payload"][:2] == b"\x07\x00"  # after values sent before
    assert [e["session_id"] for e in sim.capture() if e.get("event") == "session_expired"] == [sid]


def test_one_session_at_a_time_refuses_a_second_hello_until_the_first_ends(sim):
    sim.cmd(cmd="one_session")
    first = sim.ask(0x02, HELLO)
    assert first["payload"][:2] == b"\x00\x00"
    sid = read_vi(first["payload"], 3)[0]
    # Another host while the first session lives: status 11, no session opened.
    assert sim.ask(0x02, HELLO)["payload"] == b"\x0b\x00\x01"
    assert list(sim.cmd(cmd="state")["sessions"]) == [str(sid)]
    assert [e["sessions"] for e in sim.capture() if e.get("event") == "hello_refused"] == [[sid]]
    sim.send(frame(0x06, b"", session=sid))  # the first host closes its session
    sim.recv_type(0x07)
    assert sim.ask(0x02, HELLO)["payload"][:2] == b"\x00\x00"
