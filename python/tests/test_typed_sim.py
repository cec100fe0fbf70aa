"""Typed GET, SET, subscribe and publish against the simulated device's typed fixture."""

import re
import sys

import numpy as np
import pytest
from sim_devices import (GET, PUBLISH_OPEN, ROOT, SET, SUBSCRIBE, TYPED, connect, mgr,  # noqa: F401
                         sims)

import kivo_sdk as k

sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.values import encode_value  # noqa: E402

DISCOVER, HELLO = 0x00, 0x02


@pytest.fixture
def typed(sims, mgr):
    sim = sims("example", fixture=TYPED)
    return sim, connect(mgr, sim, "dev")


SCALARS = [
    # path, schema id, value the fixture holds, value written, Python type
    ("values/u8", 0x01, 200, 7, int),
    ("values/u16", 0x02, 60000, 65535, int),
    ("values/u32", 0x03, 4000000000, 2**32 - 1, int),
    ("values/u64", 0x04, 18000000000000000000, 2**64 - 1, int),
    ("values/i8", 0x05, -100, -128, int),
    ("values/i16", 0x06, -30000, 32767, int),
    ("values/i32", 0x07, -2000000000, -2**31, int),
    ("values/i64", 0x08, -9000000000000000000, -2**63, int),
    ("values/f32", 0x09, 0.25, -1.5, float),
    ("values/f64", 0x0A, -1e300, 5e-324, float),
    ("values/bool", 0x0B, True, False, bool),
    ("values/text", 0x0C, "grüße", "", str),
    ("values/bytes", 0x11, b"\x00\x01\xfe\xff", b"\x10", bytes),
    ("values/u16_list", 0x12, [0, 65535], [1, 2, 3], list),
    ("values/i16_list", 0x13, [-32768, 32767], [-1], list),
    ("values/f32_list", 0x14, [0.5, -2.0], [], list),
]


def test_every_scalar_id_round_trips_with_its_python_type(typed):
    sim, dev = typed
    for path, schema, held, new, kind in SCALARS:
        got = dev.get(path)
        assert (got, type(got)) == (held, kind), path
        dev.set(path.replace("/", "."), new)
        # The device decodes what was sent with its own codec.
        expected = list(new) if kind is bytes else new
        assert sim.value_hex(path) == encode_value(schema, expected).hex(), path
        got = dev.get(path)
        assert (got, type(got)) == (new, kind), path
    assert sim.received(SET) == len(SCALARS)


@pytest.mark.parametrize("path, schema, value, stored", [
    ("values/bool", 0x0B, np.bool_(False), False),
    ("values/i16", 0x06, np.int16(-5), -5),
    ("values/u64", 0x04, np.uint64(2**64 - 1), 2**64 - 1),
    ("values/u8", 0x01, np.int64(255), 255),
    ("values/u16_list", 0x12, np.array([1, 65535], dtype=np.uint16), [1, 65535]),
    ("values/bytes", 0x11, bytearray(b"\x01\x02"), [1, 2]),
])
def test_numpy_and_buffer_values(typed, path, schema, value, stored):
    sim, dev = typed
    dev.set(path, value)
    assert sim.value_hex(path) == encode_value(schema, stored).hex()


def test_records_read_and_set_back_arrive_unchanged(typed):
    sim, dev = typed
    cmd = dev.get("cmd")
    assert type(cmd) is k.JointCommand
    assert (cmd.position, cmd.velocity, cmd.effort) == (0.5, -1.25, 2.0)
    frame = dev.get("cmd_frame")
    assert frame.seq == 7 and len(frame.joints) == 20 and frame.joints[19].effort == 19.0
    diag = dev.get("diag")
    assert type(diag.status_word) is k.StatusWord and diag.error_code_current == 0x102
    assert type(dev.get("imu")) is k.ImuData
    for path in ("cmd", "cmd_frame", "imu", "diag"):
        before = sim.value_hex(path)
        dev.set(path, dev.get(path))
        assert sim.value_hex(path) == before, path
    assert sim.received(SET) == 4


LIMIT = " (a SET carries at most 1475 bytes)"


def test_a_set_value_around_the_frame_limit(typed):
    """A value as large as a SET frame carries is sent; one byte more fails in the
    frame's encoding, one past the SET builder's frame there: protocol errors the
    SDK reports as internal, each naming the limit."""
    sim, dev = typed
    cases = [
        # The text and its two-byte length prefix.
        (1475, None),
        (1476, "Internal error: Protocol error: Encode failed: BufferTooSmall" + LIMIT),
        (1496, "Internal error: Protocol error: Payload serialize error" + LIMIT),
    ]
    for encoded, text in cases:
        sets = sim.received(SET)
        if text is None:
            dev.set("values/text", "x" * (encoded - 2))
            assert sim.received(SET) == sets + 1
            continue
        with pytest.raises(k.KivoException, match="^" + re.escape(text) + "$"):
            dev.set("values/text", "x" * (encoded - 2))
        assert sim.received(SET) == sets, encoded


def test_refusals_send_nothing(typed):
    sim, dev = typed
    cases = [
        (lambda: dev.set("cmd", dev.get("diag")), TypeError,
         "'JointDiagnosticsEntry' object cannot be cast as 'JointCommand'"),
        (lambda: dev.set("values/bool", 1), TypeError, None),
        # The value is checked before the path: the leading '/' is not reported.
        (lambda: dev.set("/values/u8", 256), OverflowError, None),
        (lambda: dev.set("/values/u8", 1), k.KivoException, "Invalid path format"),
        (lambda: dev.get("write_only"), k.KivoException, "GET"),
        (lambda: dev.set("read_only", 1), k.KivoException, "SET"),
        (lambda: dev.publish("no_pub"), k.KivoException, "PUB"),
        (lambda: dev.publish("/cmd"), k.KivoException, "Invalid"),
        (lambda: dev.get("sdk/gain"), k.KivoException, "Resource not found on device: 'sdk/gain'"),
        (lambda: dev.set("sdk/gain", 1), k.KivoException, "Resource not found on device: 'sdk/gain'"),
        # Past what the codec holds (4096 bytes encoded), before any frame is built.
        (lambda: dev.set("values/text", "x" * 5000), k.KivoException, "Serialization error"),
    ]
    gets = sim.received(GET)  # the GET of "diag" above
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        if text:
            assert text in str(info.value)
    assert sim.received(GET) - gets <= 1
    assert [sim.received(t) for t in (SET, PUBLISH_OPEN, SUBSCRIBE)] == [0, 0, 0]


@pytest.mark.parametrize("path, schema", [
    ("zone_map", 0x0103), ("untyped", 0x0000), ("emf_poses_raw", 0x8001), ("values/f64_list", 0x0015)])
def test_unsupported_ids(typed, path, schema):
    sim, dev = typed
    for op, call in (("GET", lambda: dev.get(path)), ("SET", lambda: dev.set(path, 1))):
        with pytest.raises(k.KivoException,
                           match=f"^{re.escape(f'Unsupported schema_id: 0x{schema:04X} for {op} on path: {path}')}$"):
            call()
    assert [sim.received(t) for t in (GET, SET)] == [0, 0]


@pytest.mark.parametrize("path, schema", [
    ("zone_map", 0x0103), ("untyped", 0x0000), ("values/f64_list", 0x0015)])
def test_unsupported_ids_for_subscribe(typed, path, schema):
    sim, dev = typed
    with pytest.raises(k.KivoException, match=re.escape(
            f"Unsupported schema_id: 0x{schema:04X} for SUBSCRIBE on path: {path}")):
        dev.subscribe(path)
    assert sim.received(SUBSCRIBE) == 0


def test_unresolved_dotted_path_uses_the_store(typed):
    sim, dev = typed
    assert dev.get("sdk.gain") is None
    dev.set("sdk.gain", 2.5)
    assert dev.get("sdk.gain") == 2.5
    assert [sim.received(t) for t in (GET, SET)] == [0, 0]


def test_subscribe_returns_the_devices_stream_id(typed):
    sim, dev = typed
    subs = [dev.subscribe(p) for p in ("values/u32", "cmd")]
    opened = {s["path"]: s["stream_id"] for s in sim.cmd(cmd="state")["streams"] if s["kind"] == "sub"}
    assert [s.stream_id for s in subs] == [opened["values/u32"], opened["cmd"]]
    assert sim.received(SUBSCRIBE) == 2


@pytest.mark.parametrize("kwargs, text", [
    (dict(device_name=""), "device_name is required and cannot be empty"),
    (dict(device_name="x", handedness=k.Handedness.Left),
     "Cannot specify more than one of 'sn', 'address', or 'handedness'"),
    (dict(device_name="a.b"), "Invalid device name 'a.b': device name cannot contain '.' character"),
    (dict(device_name="a/b.c"), "Invalid device name 'a/b.c': device name cannot contain '/' character"),
    (dict(device_name="x", options=k.ConnectOptions(auto_time_sync_interval_ms=0)),
     "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable"),
    (dict(device_name="x", options=k.ConnectOptions(auto_time_sync_interval_ms=99)),
     "Invalid configuration: auto_time_sync_interval must be >= 100ms"),
])
def test_connect_arguments_fail_before_any_traffic(sims, mgr, kwargs, text):
    sim = sims("example", fixture=TYPED)
    with pytest.raises(k.KivoException, match=f"^{re.escape(text)}$"):
        mgr.connect(address=sim.address, **kwargs)
    assert [sim.received(t) for t in (DISCOVER, HELLO)] == [0, 0]
    assert mgr.get_connected_devices() == []
