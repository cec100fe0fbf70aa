"""Subscription against the simulated device over loopback UDP: recv, recv_async, close."""

import asyncio
import json
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kivo_sdk as k

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402
from kivo_sim.wire import varint  # noqa: E402
from sim_devices import sim_options  # noqa: E402
from waiting import HANG_GUARD_S, eventually  # noqa: E402

BUSY = "Subscription is busy (concurrent access)"
HUB_CAPACITY = 1024

SLOW_TICK_S = 0.025
# A device whose streams send only what a test pushes (a u32 and a list[u8]),
# one that counts every millisecond and one every SLOW_TICK_S. JSON topics need a network backend:
# over the device link every payload is postcard.
FIXTURE = {
    "device": {"kind": "example", "serial": "SUB-SIM-0001", "firmware": [0, 1, 0]},
    "node_types": [{"type_id": 1, "resources": [
        {"resource_id": 1, "path": "count", "access": "get,sub", "schema_id": 3, "value": 0},
        {"resource_id": 2, "path": "blob", "access": "sub", "schema_id": 17},
        {"resource_id": 4, "path": "ticks", "access": "sub", "schema_id": 3, "value": 0,
         "stream": {"gen": "counter", "period_ms": 1}},
        {"resource_id": 5, "path": "slow_ticks", "access": "sub", "schema_id": 3, "value": 0,
         "stream": {"gen": "counter", "period_ms": SLOW_TICK_S * 1000}},
    ]}],
    "nodes": [{"node_id": 1, "type_id": 1, "path": ""}],
}


def u32(n: int) -> str:
    return varint(n).hex()


def blob(n: int) -> str:
    return "02" + n.to_bytes(2, "little").hex()


# Per topic: a test number on the wire, and what Python gets for it.
TOPICS = {
    "count": (u32, lambda n: n),
    "blob": (blob, lambda n: n.to_bytes(2, "little")),
}


@pytest.fixture
def sim(tmp_path):
    fixture = tmp_path / "device.json"
    fixture.write_text(json.dumps(FIXTURE))
    # Short heartbeats, so a session the device ends is noticed at once.
    hello = json.dumps({"cmd": "hello", "heartbeat_interval_ms": 100})
    with SimProcess(kind=None, fixture=fixture, extra=("--set", hello)) as s:
        yield s


@pytest.fixture
def mgr():
    m = k.SdkManager.instance()
    yield m
    m.disconnect_all()


@pytest.fixture
def dev(sim, mgr):
    return mgr.connect(address=sim.address, device_name="dev", options=sim_options())


def push(sim, path, *values_hex):
    for v in values_hex:
        sim.cmd(cmd="push", path=path, hex=v)


def take(sub, n):
    """The next n values by recv(), which never waits (polled; bounded)."""
    out = []

    def more():
        v = sub.recv()
        if v is not None:
            out.append(v)
        return len(out) >= n

    eventually(more, lambda: f"{n} values, only {out} arrived")
    return out


def take_free(sub):
    """recv() once the state is free again (a cancelled receive frees it on
    the bridge's thread), polled until it gives a value."""
    def free_value():
        try:
            v = sub.recv()
        except k.KivoException as e:
            if str(e) != BUSY:
                raise
            return None
        return None if v is None else [v]  # a list, so that a falsy value still counts

    return eventually(free_value, "a value on a free state")[0]


def recv_error(sub):
    """Polls recv() until it raises and gives the error's text; a value before that is a fault."""
    def raised():
        try:
            v = sub.recv()
        except k.KivoException as e:
            return str(e)
        assert v is None, v
        return None

    return eventually(raised, "recv() to fail")


def barrier(probe, sim, path, values_hex):
    """Pushes values and waits until a second subscription of the same topic
    has them all: the subscription under test then holds them too."""
    push(sim, path, *values_hex)
    return take(probe, len(values_hex))


async def recv_async(sub):
    return await sub.recv_async()


def raises_text(fn, text_):
    with pytest.raises(k.KivoException, match=f"^{re.escape(text_)}$"):
        fn()


# ---- recv --------------------------------------------------------------------

@pytest.mark.parametrize("path, dtype, wire, want", [
    ("count", "u32", [u32(5), u32(300), u32(0)], [5, 300, 0]),
    ("blob", "list[u8]", ["03010203", "00", "01ff"], [b"\x01\x02\x03", b"", b"\xff"]),
])
def test_recv_gives_none_before_data_then_values_in_order(sim, dev, path, dtype, wire, want):
    sub = dev.subscribe(path)
    assert sub.dtype == dtype
    assert sub.recv() is None
    push(sim, path, *wire)
    got = take(sub, len(want))
    assert got == want
    assert all(type(g) is type(w) for g, w in zip(got, want))
    assert sub.recv() is None


@pytest.mark.parametrize("path", TOPICS)
def test_after_close_stream_closed_though_items_were_queued(sim, dev, path):
    encode, _ = TOPICS[path]
    sub = dev.subscribe(path)
    probe = dev.subscribe(path)
    barrier(probe, sim, path, [encode(1), encode(2)])
    sub.close()
    sub.close()  # a second close does nothing
    for _ in range(2):
        raises_text(sub.recv, "Stream closed")
    with pytest.raises(k.KivoException, match="^Stream closed$"):
        asyncio.run(recv_async(sub))
    assert take(probe, 0) == []  # the other subscription is untouched
    push(sim, path, encode(3))
    assert take(probe, 1) == [TOPICS[path][1](3)]


def test_stream_ended_by_the_device_gives_queued_items_then_disconnected(sim, dev):
    sub = dev.subscribe("count")
    probe = dev.subscribe("count")
    barrier(probe, sim, "count", [u32(7), u32(8)])
    # The device ends the session: the next heartbeat is refused as expired,
    # the link goes and its streams end.
    sim.cmd(cmd="heartbeat", status=7)
    assert take(sub, 2) == [7, 8]
    assert recv_error(sub) == "Device disconnected"
    for _ in range(3):
        raises_text(sub.recv, "Device disconnected")
    with pytest.raises(k.KivoException, match="^Device disconnected$"):
        asyncio.run(recv_async(sub))


def test_a_device_restarted_on_the_same_port_ends_the_session_and_its_streams(
        mgr, tmp_path, capfd):
    fixture = tmp_path / "device.json"
    fixture.write_text(json.dumps(FIXTURE))
    # Heartbeats far enough apart that a restart slowed by a loaded machine (over
    # three seconds with eight such tests on two cores) still comes back before
    # three of them go unanswered.
    hello = json.dumps({"cmd": "hello", "heartbeat_interval_ms": 3000})
    with SimProcess(kind=None, fixture=fixture, extra=("--set", hello)) as sim:
        dev = mgr.connect(address=sim.address, device_name="dev", options=sim_options())
        sub = dev.subscribe("count")
        barrier(sub, sim, "count", [u32(7)])
        port = sim.udp_port
        sim.close()
        # Back on the same port at once, knowing nothing of the old session.
        with SimProcess(kind=None, fixture=fixture, udp=f"127.0.0.1:{port}"):
            assert recv_error(sub) == "Device disconnected"
            assert not dev.is_connected
    assert "Session invalid (Session not found), disconnecting device immediately" in \
        capfd.readouterr().err


@pytest.mark.parametrize("path", TOPICS)
def test_burst_past_capacity_warns_once_and_goes_on_from_the_oldest_held(sim, dev, path, capfd):
    encode, value = TOPICS[path]
    extra = 76
    total = HUB_CAPACITY + extra
    sub = dev.subscribe(path)
    probe = dev.subscribe(path)  # drained in steps, so it never lags itself
    capfd.readouterr()
    for start in range(0, total, 100):
        barrier(probe, sim, path, [encode(v) for v in range(start, min(total, start + 100))])
    assert take(sub, 3) == [value(extra), value(extra + 1), value(extra + 2)]
    lag_lines = [line for line in capfd.readouterr().err.splitlines() if "lagged" in line]
    assert len(lag_lines) == 1
    assert lag_lines[0].endswith(f"Subscription for '{path}' lagged {extra} messages")
    assert lag_lines[0].startswith("[") and " WARN " in lag_lines[0]


@pytest.mark.parametrize("path, bad, good", [
    ("count", "ff", u32(9)),  # a varint that never ends
    ("blob", "05aa", blob(9)),  # five bytes announced, one sent
])
def test_undecodable_value_fails_that_call_only(sim, dev, path, bad, good):
    sub = dev.subscribe(path)
    push(sim, path, bad, good)
    error = recv_error(sub)
    assert error.startswith("Deserialization error"), error
    assert take(sub, 1) == [TOPICS[path][1](9)]


# ---- recv_async --------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("path", TOPICS)
async def test_two_pending_receives_get_consecutive_items(sim, dev, path):
    encode, value = TOPICS[path]
    sub = dev.subscribe(path)
    a = sub.recv_async()
    b = sub.recv_async()
    push(sim, path, encode(1), encode(2))
    # Each takes the state when its task reaches the bridge runtime, which
    # need not be in call order.
    got = await asyncio.wait_for(asyncio.gather(a, b), HANG_GUARD_S)
    assert sorted(got) == [value(1), value(2)]


async def wait_until_busy(sub):
    """Until an asynchronous receive holds the state (taken on the bridge's thread)."""
    deadline = time.monotonic() + HANG_GUARD_S
    while True:
        try:
            assert sub.recv() is None
        except k.KivoException as e:
            assert str(e) == BUSY
            return
        assert time.monotonic() < deadline
        await asyncio.sleep(0.001)


@pytest.mark.asyncio
async def test_recv_and_close_are_busy_while_a_receive_waits(sim, dev):
    sub = dev.subscribe("count")
    pending = sub.recv_async()
    await wait_until_busy(sub)
    raises_text(sub.recv, BUSY)
    raises_text(sub.close, BUSY)
    push(sim, "count", u32(4))
    assert await asyncio.wait_for(pending, HANG_GUARD_S) == 4
    sub.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("path", TOPICS)
async def test_cancelled_wait_consumes_nothing_and_frees_the_state(sim, dev, path):
    encode, value = TOPICS[path]
    sub = dev.subscribe(path)
    # Timeouts from before the receive has started to long after it waits.
    for i, timeout in enumerate([0, 0.0001, 0.001, 0.01, 0.05] * 4):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(sub.recv_async(), timeout)
        push(sim, path, encode(i))
        assert take_free(sub) == value(i)
    # Still usable asynchronously.
    push(sim, path, encode(99))
    assert await asyncio.wait_for(sub.recv_async(), HANG_GUARD_S) == value(99)


@pytest.mark.asyncio
@pytest.mark.parametrize("then", ["recv", "close"])
async def test_a_cancelled_receive_leaves_the_state_free_once_its_task_ended(sim, dev, then):
    for _ in range(20):
        sub = dev.subscribe("count")
        task = asyncio.ensure_future(recv_async(sub))
        await wait_until_busy(sub)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert getattr(sub, then)() is None  # at once: never busy


@pytest.mark.asyncio
async def test_polling_with_a_time_out_loses_no_value(sim, dev):
    # Time-outs as long as the stream's period: many expire just as a value
    # comes, which then waits for the next receive.
    sub = dev.subscribe("slow_ticks")
    got = []
    deadline = time.monotonic() + 80 * SLOW_TICK_S
    while time.monotonic() < deadline or len(got) < 2:
        try:
            got.append(await asyncio.wait_for(sub.recv_async(), SLOW_TICK_S))
        except asyncio.TimeoutError:
            pass
    sub.close()
    assert got == list(range(got[0], got[0] + len(got)))


@pytest.mark.asyncio
async def test_a_receive_dropped_unawaited_frees_the_state_and_the_stream(sim, dev):
    sub = dev.subscribe("count")
    eventually(lambda: "count" in [s["path"] for s in sim.cmd(cmd="state")["streams"]],
               "the device's stream to open")
    pending = sub.recv_async()
    await wait_until_busy(sub)
    del pending
    assert sub.recv() is None
    sub.close()
    eventually(lambda: "count" not in [s["path"] for s in sim.cmd(cmd="state")["streams"]],
               "the device's stream to close")


def test_recv_async_without_running_loop_raises(sim, dev):
    sub = dev.subscribe("count")
    with pytest.raises(RuntimeError, match="no running event loop"):
        sub.recv_async()
    # Refused before anything started: the state is free.
    assert sub.recv() is None


# ---- process exit ------------------------------------------------------------

EXIT_SCRIPT = """
import asyncio, sys, threading
import kivo_sdk as k

dev = k.SdkManager.instance().connect(address=sys.argv[1], device_name="dev",
                                      options=k.ConnectOptions(timeout_ms=10000,
                                                               enable_bridge=False))
mode = sys.argv[2]
sub = dev.subscribe("count" if mode != "streaming" else "ticks")

async def leave_pending():
    fut = sub.recv_async()
    await asyncio.sleep(0.05)
    return fut

if mode == "loop_closed":
    asyncio.run(leave_pending())
else:
    # The loop keeps running in a daemon thread while the interpreter ends.
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    asyncio.run_coroutine_threadsafe(leave_pending(), loop).result()
    if mode == "streaming":
        # Values keep completing receives while the interpreter finalises.
        async def keep_receiving():
            while True:
                await sub.recv_async()
        asyncio.run_coroutine_threadsafe(keep_receiving(), loop)
print("leaving", flush=True)
"""


@pytest.mark.parametrize("mode", ["loop_closed", "loop_running", "streaming"])
def test_process_with_a_pending_receive_exits_cleanly(sim, tmp_path, mode):
    script = tmp_path / "pending.py"
    script.write_text(EXIT_SCRIPT)
    out = subprocess.run(["/usr/bin/python3", str(script), sim.address, mode],
                         capture_output=True, text=True, timeout=60)  # hang guard
    assert "terminate called" not in out.stderr
    assert out.returncode == 0, out.stderr
    assert out.stdout == "leaving\n"
