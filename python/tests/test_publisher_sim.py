"""Typed publishers against the simulated device over loopback UDP: what
`publish` opens, what `send`, `send_async` and `close` put on the link, and
what the device received (its frame log)."""

import asyncio
import gc
import re
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import kivo_sdk as k

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from sim_devices import sim_options  # noqa: E402
from waiting import eventually  # noqa: E402

PUBLISH_OPEN, PUBLISH_OPENED, STREAM_CANCEL, STREAM_DATA, STREAM_FRAGMENT = 0x30, 0x31, 0x34, 0x50, 0x51


@pytest.fixture
def sim(tmp_path):
    with SimProcess(kind=None, fixture=ROOT / "sim/fixtures/typed.json",
                    log=tmp_path / "frames.jsonl") as s:
        yield s


@pytest.fixture
def dev(sim):
    mgr = k.SdkManager.instance()
    d = mgr.connect(address=sim.address, device_name="typed", options=sim_options())
    yield d
    mgr.disconnect_all()


def frames(sim, msg_type, direction="rx"):
    return [e for e in sim.capture() if e.get("dir") == direction and e.get("msg_type") == msg_type]


def published(sim, stream_id=None):
    return [e for e in sim.capture() if e.get("event") == "published"
            and (stream_id is None or e["stream_id"] == stream_id)]


def values_of(sim, stream_id, n):
    """Hex of the first `n` values the device took on `stream_id`."""
    got = eventually(lambda: len(published(sim, stream_id)) >= n and published(sim, stream_id),
                   f"{n} values on stream {stream_id}")
    return [e["hex"] for e in got]


def device_streams(sim):
    return {s["stream_id"]: (s["path"], s["kind"]) for s in sim.cmd(cmd="state")["streams"]}


class Index:
    """An integer that only speaks the index protocol."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# path, dtype, accepted values with the postcard bytes the device gets, refused values
SCALARS = [
    ("values/u8", "u8", [(255, "ff"), (True, "01"), (Index(7), "07"), (np.uint8(9), "09")],
     [256, -1, "1", 1.5, None]),
    ("values/u16", "u16", [(300, "ac02"), (65535, "ffff03")], [65536, -1, "x"]),
    ("values/u32", "u32", [(2**32 - 1, "ffffffff0f")], [2**32, -1]),
    ("values/u64", "u64", [(2**64 - 1, "ffffffffffffffffff01"), (0, "00")], [2**64, -1]),
    ("values/i8", "i8", [(-128, "80"), (127, "7f")], [128, -129]),
    ("values/i16", "i16", [(-1, "01"), (-32768, "ffff03")], [32768, -32769]),
    ("values/i32", "i32", [(-2**31, "ffffffff0f")], [2**31]),
    ("values/i64", "i64", [(-2**63, "ffffffffffffffffff01")], [2**63, 1.0]),
    ("values/f32", "f32", [(0.25, "0000803e"), (1, "0000803f"), (Index(2), "00000040")],
     ["x", None, [1.0]]),
    ("values/f64", "f64", [(0.5, "000000000000e03f"), (-2, "00000000000000c0")], ["0.5", None]),
    ("values/bool", "bool", [(True, "01"), (False, "00"), (np.bool_(True), "01")],
     [1, 0, "True", None]),
    ("values/text", "str", [("grüße", "076772c3bcc39f65"), ("", "00")], [1, b"x", None]),
    ("values/bytes", "list[u8]",
     [(b"\x00\xff", "0200ff"), (bytearray(b"\x01"), "0101"), ([1, 2], "020102"), ((3,), "0103"),
      (np.array([4, 5], dtype=np.uint8), "020405")],
     ["ab", [256], [-1], {1}, 5]),
    ("values/u16_list", "list[u16]", [([0, 65535], "0200ffff03"), ((), "00")], ["ab", [65536], [1.5]]),
    ("values/i16_list", "list[i16]", [([-32768, 32767], "02ffff03feff03")], ["ab", [32768]]),
    ("values/f32_list", "list[f32]", [([1, 0.5], "020000803f0000003f")], ["ab", [None], 1.0]),
]


@pytest.mark.parametrize("path,dtype,accepted,refused", SCALARS, ids=[r[1] for r in SCALARS])
def test_scalar_kinds_send_what_they_accept_and_refuse_the_rest(sim, dev, path, dtype, accepted, refused):
    p = dev.publish(path)
    assert (p.dtype, repr(p)) == (dtype, f"Publisher(stream_id={p.stream_id}, dtype='{dtype}')")
    for value in refused:
        with pytest.raises(k.KivoException, match=re.escape(f"Expected {dtype} value")):
            p.send(value)
        with pytest.raises(k.KivoException, match=re.escape(f"Expected {dtype} value")):
            p.send_async(value)  # refused at the call, before any awaiting
    for value, _ in accepted:
        assert p.send(value) is None
    assert values_of(sim, p.stream_id, len(accepted)) == [h for _, h in accepted]
    # The refusals sent nothing: every value the device took is an accepted one.
    assert len(published(sim)) == len(accepted)


def test_records_send_their_class_only(sim, dev):
    cmd = dev.publish("cmd")
    assert (cmd.dtype, cmd.stream_id > 0) == ("JointCommand", True)
    assert [dev.publish(p).dtype for p in ("cmd_frame", "imu", "diag")] == \
        ["JointCommandFrame", "ImuData", "JointDiagnosticsEntry"]
    wrong = k.MitParam(1.0, 2.0)
    with pytest.raises(TypeError, match=re.escape("'MitParam' object cannot be cast as 'JointCommand'")):
        cmd.send(wrong)
    with pytest.raises(TypeError, match=re.escape("'MitParam' object cannot be cast as 'JointCommand'")):
        cmd.send_async(wrong)
    assert (wrong.kp, wrong.kd) == (1.0, 2.0)
    value = k.JointCommand(0.5, -1.25, 2.0)
    cmd.send(value)
    assert values_of(sim, cmd.stream_id, 1) == ["0000003f0000a0bf00000040"]
    assert (value.position, value.velocity, value.effort) == (0.5, -1.25, 2.0)


def test_payloads_around_the_fragment_limits(sim, dev):
    # Postcard on the device link: a two-byte length prefix, then the bytes.
    p = dev.publish("values/bytes")
    sent = []
    for size, frames_seen in ((1398, 1), (1399, 2), (4094, 4)):
        data = bytes((i * 7) & 0xFF for i in range(size))
        p.send(data)
        sent.append((bytes([0x80 | (size & 0x7F), size >> 7]) + data).hex())
        got = eventually(lambda: len(published(sim)) == len(sent) and published(sim), f"{size} bytes")
        assert (got[-1]["frames"], got[-1]["hex"]) == (frames_seen, sent[-1])
    data_frames = len(frames(sim, STREAM_DATA)) + len(frames(sim, STREAM_FRAGMENT))
    assert data_frames == 1 + 2 + 4
    # Past the largest postcard value: refused before anything leaves.
    with pytest.raises(k.KivoException, match="^Serialization error$"):
        p.send(bytes(4095))
    dev.publish("values/u8").send(1)  # a later frame: the refused one would come before it
    eventually(lambda: len(published(sim)) == len(sent) + 1, "the later value")
    assert len(frames(sim, STREAM_DATA)) + len(frames(sim, STREAM_FRAGMENT)) == data_frames + 1


def test_publish_opens_streams_the_device_assigns_and_refuses_before_opening(sim, dev):
    first, second = dev.publish("values/u16"), dev.publish("values/i32")
    third = k.SdkManager.instance().publish("typed/values/u8")  # by manager path
    opens, answers = frames(sim, PUBLISH_OPEN), frames(sim, PUBLISH_OPENED, "tx")
    assert (len(opens), len(answers)) == (3, 3)
    streams = device_streams(sim)
    assert streams[first.stream_id] == ("values/u16", "pub")
    assert streams[second.stream_id] == ("values/i32", "pub")
    assert (third.dtype, streams[third.stream_id]) == ("u8", ("values/u8", "pub"))
    assert len({first.stream_id, second.stream_id, third.stream_id}) == 3

    refusals = [
        ("/values/u16", "Invalid path format '/values/u16': topic path must not start with '/'. "
                        "Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."),
        ("read_only", "Access denied for 'read_only': resource does not support PUB operation"),
        ("no_pub", "Access denied for 'no_pub': resource does not support PUB operation"),
        ("zone_map", "Unsupported schema_id: 0x0103 for PUBLISH on path: zone_map"),
        ("emf_poses_raw", "Unsupported schema_id: 0x8001 for PUBLISH on path: emf_poses_raw"),
        ("values/f64_list", "Unsupported schema_id: 0x0015 for PUBLISH on path: values/f64_list"),
        ("untyped", "Unsupported schema_id: 0x0000 for PUBLISH on path: untyped"),
    ]
    for path, text in refusals:
        with pytest.raises(k.KivoException, match=f"^{re.escape(text)}$"):
            dev.publish(path)
    assert len(frames(sim, PUBLISH_OPEN)) == 3


def test_a_closed_publisher_sends_nothing(sim, dev):
    p = dev.publish("values/u8")
    p.send(1)
    values_of(sim, p.stream_id, 1)
    assert (p.close(), p.close()) == (None, None)
    eventually(lambda: p.stream_id not in device_streams(sim), "the cancel")
    with pytest.raises(k.KivoException, match="^Device disconnected$"):
        p.send(2)

    async def later():
        with pytest.raises(k.KivoException, match="^Device disconnected$"):
            await p.send_async(3)

    asyncio.run(later())
    del p
    gc.collect()
    # A later stream's cancel: every cancel queued before it has been taken.
    q = dev.publish("values/u16")
    q.close()
    eventually(lambda: q.stream_id not in device_streams(sim), "the later cancel")
    assert len(frames(sim, STREAM_CANCEL)) == 2
    assert len(published(sim)) == 1


def test_an_unclosed_publisher_dropped_cancels_its_stream_once(sim, dev):
    p = dev.publish("values/u8")
    sid = p.stream_id
    del p
    gc.collect()
    eventually(lambda: sid not in device_streams(sim), "the cancel of a dropped publisher")
    q = dev.publish("values/u16")
    q.close()
    eventually(lambda: q.stream_id not in device_streams(sim), "the later cancel")
    assert len(frames(sim, STREAM_CANCEL)) == 2


@pytest.mark.asyncio
async def test_send_async_sends_and_is_refused_while_the_state_is_held(sim, dev):
    p = dev.publish("values/u16")
    assert await p.send_async(5) is None
    never_awaited = p.send_async(6)  # runs whether or not it is awaited
    values_of(sim, p.stream_id, 2)
    assert never_awaited.done() or await never_awaited is None

    # A value whose conversion lets another thread in holds the state meanwhile.
    entered, release = threading.Event(), threading.Event()

    class Slow:
        def __index__(self):
            entered.set()
            release.wait(10)
            return 7

    sender = threading.Thread(target=p.send, args=(Slow(),))
    sender.start()
    assert entered.wait(10)
    busy = []
    for call in (lambda: p.send_async(8), lambda: p.send(8), p.close):
        with pytest.raises(k.KivoException) as e:
            call()
        busy.append(str(e.value))
    release.set()
    sender.join()
    assert busy == ["Publisher is busy (concurrent access)"] * 3
    assert values_of(sim, p.stream_id, 3) == ["05", "06", "07"]
    assert await p.send_async(9) is None
    assert values_of(sim, p.stream_id, 4)[-1] == "09"

    # Released while a send is pending: the send still goes, then the stream's cancel.
    sid = p.stream_id
    pending = p.send_async(10)
    del p, call
    gc.collect()
    assert await pending is None
    assert values_of(sim, sid, 5)[-1] == "0a"
    eventually(lambda: sid not in device_streams(sim), "the cancel after the last send")


@pytest.mark.asyncio
async def test_a_cancelled_send_leaves_the_state_free_once_its_task_ended(sim, dev):
    p = dev.publish("values/u16")
    for i in range(200):
        task = asyncio.ensure_future(p.send_async(i))
        # From before the send has started to after it went.
        for _ in range(i % 4):
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        assert p.send(i) is None  # at once: never busy
    p.close()
