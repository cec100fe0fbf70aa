"""GET and SET, answer statuses and the fault knobs on answers."""

import pytest
from conftest import frame, parse


def test_get_set_round_trip(sim):
    # GET resource 4 of node 1 (u16 100 -> varint 64).
    got = sim.ask(0x20, b"\x01\x00\x04", session=0x1234, seq=3, node=1)
    assert (got["type"], got["session"], got["seq"], got["node"]) == (0x21, 0x1234, 3, 1)
    assert got["payload"] == b"\x00\x00\x01\x00\x00\x64"
    # SET it to 200 (varint c8 01); the SET payload's ids are fixed little-endian.
    got = sim.ask(0x22, b"\x01\x00\x00\x04\x00\xc8\x01", session=0x1234, seq=4, node=1)
    assert (got["type"], got["payload"]) == (0x23, b"\x00\x00\x01")
    assert sim.ask(0x20, b"\x01\x00\x04", node=1)["payload"] == b"\x00\x00\x01\x00\x00\xc8\x01"
    # Same resource id on another node is another resource.
    assert sim.ask(0x20, b"\x01\x00\x01", node=3)["payload"] == b"\x00\x00\x01\x00\x00\x07"
    assert sim.cmd(cmd="resource", path="rate")["hex"] == "c801"


def test_a_resent_request_is_answered_and_counted_apart(sim):
    first = sim.ask(0x20, b"\x01\x00\x04", seq=5, node=1)
    again = sim.ask(0x20, b"\x01\x00\x04", seq=5, node=1, flags=0x01)  # the resend flag
    assert again == first
    state = sim.cmd(cmd="state")
    assert (state["counts"]["rx_0x20"], state["requests"]["rx_0x20"]) == (2, 1)


@pytest.mark.parametrize(
    "msg_type, payload, node, answer",
    [
        (0x20, b"\x01\x00\x63", 1, "0300010000"),         # unknown resource
        (0x20, b"\x01\x00\x07", 1, "0400010000"),         # no GET access
        (0x22, b"\x01\x00\x00\x05\x00\x00", 1, "040001"),  # no SET access
        (0x22, b"\x01\x00\x00\x63\x00\x00", 1, "030001"),
        (0x32, b"\x01\x01\x04\x64", 1, "040001"),          # no SUB access
        (0x30, b"\x01\x01\x06\x64", 1, "040001"),          # no PUB access
        (0x34, b"\x01\x01\x09", 1, "090001"),              # unknown stream
        (0x20, b"\x01", 1, "0e00010000"),                  # truncated request
    ],
)
def test_refusals(shared_sim, msg_type, payload, node, answer):
    got = shared_sim.ask(msg_type, payload, node=node)
    assert got["type"] == msg_type + 1
    assert got["payload"].hex() == answer


def test_answer_knobs(sim):
    get = frame(0x20, b"\x01\x00\x04", seq=1, node=1)
    sim.cmd(cmd="status", type=0x20, status=21)
    assert sim.ask(0x20, b"\x01\x00\x04", node=1)["payload"] == b"\x15\x00\x01\x00\x00"
    sim.cmd(cmd="status", type=0x20, status=None)
    sim.cmd(cmd="resource", path="rate", status=12)
    assert sim.ask(0x20, b"\x01\x00\x04", node=1)["payload"] == b"\x0c\x00\x01\x00\x00"
    sim.cmd(cmd="resource", path="rate", status=0)

    sim.cmd(cmd="reply_type", type=0x20, reply=0x07)
    sim.cmd(cmd="reply_session", session_id=0xDEAD)
    got = sim.ask(0x20, b"\x01\x00\x04", node=1)
    assert (got["type"], got["session"]) == (0x07, 0xDEAD)
    sim.cmd(cmd="reply_type", type=0x20, reply=None)
    sim.cmd(cmd="reply_session", session_id=None)

    # Drop the next GET answer only: the SET answer after it still comes.
    sim.cmd(cmd="drop", count=1, types=["0x21"])
    sim.send(get)
    got = sim.ask(0x22, b"\x01\x00\x00\x04\x00\x01", seq=2, node=1)
    assert (got["type"], got["seq"]) == (0x23, 2)

    sim.cmd(cmd="corrupt", count=1)
    sim.send(get)
    raw = sim.sock.recv(2048)
    with pytest.raises(AssertionError):
        parse(raw)
    assert parse(raw[:-2] + bytes([raw[-2] ^ 0xFF, raw[-1] ^ 0xFF]))["seq"] == 1

    sim.cmd(cmd="silent")
    sim.send_unanswered(get)
    sim.cmd(cmd="silent", on=False)
    assert sim.ask(0x20, b"\x01\x00\x04", seq=5, node=1)["seq"] == 5

    sim.cmd(cmd="delay", ms=200, types=[0x21])
    sim.send(get)  # delayed
    got = sim.ask(0x22, b"\x01\x00\x00\x04\x00\x01", seq=6, node=1)
    assert got["seq"] == 6 and sim.recv()["seq"] == 1  # the SET answer overtook it

    faults = [e["fault"] for e in sim.capture() if "fault" in e]
    assert faults == ["drop", "silent"]


def test_capture_lists_frames_both_ways(sim):
    sim.ask(0x20, b"\x01\x00\x04", session=9, seq=3, node=1)
    sim.send(b"\x4b\x10\x20junk")
    sim.sync()
    rx, tx, bad = sim.capture()[:3]
    assert rx == {**rx, "dir": "rx", "link": "udp", "msg_type": 0x20, "seq": 3, "session_id": 9,
                  "node_id": 1, "payload_len": 3, "hex": frame(0x20, b"\x01\x00\x04", 9, 3, 1).hex()}
    assert (tx["dir"], tx["msg_type"], tx["seq"]) == ("tx", 0x21, 3)
    assert (bad["dir"], bad["error"], bad["hex"]) == ("rx", "InsufficientData", "4b10206a756e6b")


def test_resource_ids_belong_to_their_node(shared_sim):
    # Resource 1 lives on node 3 only; node 0 is not a wildcard.
    for node in (0, 1):
        assert shared_sim.ask(0x20, b"\x01\x00\x01", node=node)["payload"][:2] == b"\x03\x00"
