"""Recording from Python: TopicRecorder and RecordingHandle against the simulated glove."""

import asyncio
import json
import os
import select
import shutil
import subprocess
import time

import pytest

import kivo_sdk as k
from sim_devices import ROOT, connect, device_env, mgr, sims  # noqa: F401 (fixtures)
from waiting import eventually

MCAP_CHECK = ROOT / "tools" / "mcap-check" / "check.mjs"
HANG_GUARD_S = 30.0  # only ends a test that would otherwise hang


_reader = None  # one MCAP reader for the module: starting node costs more than a check


@pytest.fixture(autouse=True, scope="module")
def _reader_ends():
    yield
    global _reader
    if _reader is not None:
        _reader.stdin.close()
        _reader.wait(timeout=60)
        _reader = None


def check_mcap(path, *flags) -> dict:
    """What the independent MCAP reader finds in the file ("--unfinished":
    read as a streaming reader reads a file whose writer died)."""
    global _reader
    if _reader is None:
        # node loads nothing of ours: no sanitizer runtime preloaded for it.
        _reader = subprocess.Popen(["node", str(MCAP_CHECK), "--serve"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=device_env())
    request = {"file": str(path), "data": "--data" in flags, "unfinished": "--unfinished" in flags}
    _reader.stdin.write((json.dumps(request) + "\n").encode())
    _reader.stdin.flush()
    found = json.loads(read_lines(_reader, lambda lines: lines, 60)[0])
    assert "error" not in found, found["error"]
    return found


@pytest.mark.parametrize("args, code", [(["--help"], 0), ([], 2), (["x.mcap", "--payload"], 2)])
def test_the_reader_says_how_to_call_it(args, code):
    # What a user reading a recording back finds: the usage, with --data, on
    # standard output when asked, on standard error (after the fault) otherwise.
    done = subprocess.run(["node", str(MCAP_CHECK), *args], capture_output=True, text=True,
                          env=device_env(), timeout=60)
    assert done.returncode == code
    text = done.stdout if code == 0 else done.stderr
    assert "Usage: node tools/mcap-check/check.mjs FILE [--data]" in text
    assert "  --data        adds each message's payload" in text
    if "--payload" in args:
        assert text.startswith("unknown option --payload")


def read_lines(proc, want, deadline_s=HANG_GUARD_S):
    """Lines of `proc`'s stdout (a pipe) as they come, until want(lines) holds;
    fails at the deadline or the process's end."""
    fd, buf, lines = proc.stdout.fileno(), b"", []
    end = time.monotonic() + deadline_s
    while not want(lines):
        left = end - time.monotonic()
        assert left > 0 and select.select([fd], [], [], left)[0], f"no further line; so far {lines}"
        chunk = os.read(fd, 4096)
        assert chunk, f"the process ended; so far {lines}"
        *done, buf = (buf + chunk).split(b"\n")
        lines += [line.decode() for line in done]
    return lines


def glove_fixture(tmp_path):
    """The simulated glove plus a topic that never sends and a counter every 5 ms."""
    doc = json.loads((ROOT / "sim" / "fixtures" / "glove.json").read_text())
    doc["node_types"][0]["resources"] += [
        {"resource_id": 41, "path": "quiet", "access": "sub", "schema_id": 3},
        {"resource_id": 42, "path": "fast_counter", "access": "sub", "schema_id": 3, "value": 0,
         "stream": {"gen": "counter", "period_ms": 5}},
    ]
    path = tmp_path / "glove.json"
    path.write_text(json.dumps(doc))
    return path


@pytest.fixture
def glove_sim(sims, tmp_path):  # noqa: F811
    return sims(kind=None, fixture=glove_fixture(tmp_path))


@pytest.fixture
def glove(glove_sim, mgr):  # noqa: F811
    return glove_sim, connect(mgr, glove_sim, "glove")


# ---- TopicRecorder without devices -------------------------------------------

def test_constructor_arguments():
    assert repr(k.TopicRecorder()) == "TopicRecorder(channels=0, compression=Lz4)"
    assert repr(k.TopicRecorder(compression="none")) == "TopicRecorder(channels=0, compression=None)"
    assert repr(k.TopicRecorder("zstd", 1)) == "TopicRecorder(channels=0, compression=Zstd)"
    assert repr(k.TopicRecorder(chunk_size=2**64 - 1)) == "TopicRecorder(channels=0, compression=Lz4)"
    with pytest.raises(ValueError) as e:
        k.TopicRecorder(compression="LZ4")
    assert str(e.value) == "Invalid compression: 'LZ4'. Allowed: lz4, zstd, none"
    # Both arguments convert before the name is checked.
    with pytest.raises(TypeError, match="argument 'chunk_size'"):
        k.TopicRecorder(compression="LZ4", chunk_size="big")
    with pytest.raises(TypeError, match="argument 'compression'"):
        k.TopicRecorder(compression=4)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError, match="argument 'chunk_size'"):
            k.TopicRecorder(chunk_size=bad)


def test_start_of_an_empty_recorder_raises_at_the_call(tmp_path):
    # No event loop is running: the refusal comes before the bridge looks for one.
    with pytest.raises(k.KivoException) as e:
        k.TopicRecorder().start(str(tmp_path / "x.mcap"))
    assert str(e.value) == "no channels registered. Call record() first."
    with pytest.raises(TypeError, match="argument 'output_path'"):
        k.TopicRecorder().start(tmp_path)
    assert not (tmp_path / "x.mcap").exists()


# ---- Against the simulated glove ---------------------------------------------

async def first_status(stream, pred):
    async for status in stream:
        if pred(status):
            return status
    raise AssertionError("status stream ended")


@pytest.mark.asyncio
async def test_recording_a_streaming_glove(glove, tmp_path):
    _, dev = glove
    sn = dev.serial_number
    rec = k.TopicRecorder(compression="zstd")
    rec.record(dev.subscribe("imu_raw/palm"))
    rec.record(dev.subscribe("tactile"))
    out = tmp_path / "episode.mcap"
    handle = await asyncio.wait_for(rec.start(str(out)), HANG_GUARD_S)
    assert repr(handle) == "RecordingHandle(state='active')"
    status = handle.subscribe_status()
    await asyncio.wait_for(first_status(status, lambda s: s.frame_count >= 20), HANG_GUARD_S)

    await handle.pause()
    paused = await asyncio.wait_for(first_status(status, lambda s: s.state == "paused"),
                                    HANG_GUARD_S)
    assert repr(paused).startswith("RecordingStatus(state='paused', frames=")
    await handle.resume()
    await asyncio.wait_for(first_status(status, lambda s: s.state == "recording"), HANG_GUARD_S)

    summary = await asyncio.wait_for(handle.stop(), HANG_GUARD_S)
    assert repr(handle) == "RecordingHandle(state='stopped')"
    assert summary.file_size == os.path.getsize(out)
    assert summary.quality.total_frames >= summary.total_frames > 0
    found = check_mcap(out)
    topics = {c["id"]: c["topic"] for c in found["channels"]}
    assert sorted(topics.values()) == [f"/{sn}/imu_raw/palm", f"/{sn}/tactile"]
    counts = {topics[int(i)]: int(n) for i, n in found["statistics"]["channelMessageCounts"].items()}
    assert all(n > 0 for n in counts.values()), counts
    assert sum(counts.values()) == summary.total_frames == len(found["messages"])
    # The status stream ends with the recording, after its last value.
    rest = [s async for s in status]
    assert all(s.state in ("recording", "paused") for s in rest)
    # Later calls are refused; the subscriptions given to record() stay usable.
    for call in (handle.stop, handle.pause, handle.resume):
        with pytest.raises(k.KivoException, match="^recording already stopped$"):
            await call()


@pytest.mark.asyncio
async def test_a_topic_that_never_sends_still_stops(glove, tmp_path):
    _, dev = glove
    rec = k.TopicRecorder()
    rec.record(dev.subscribe("quiet"))
    handle = await asyncio.wait_for(rec.start(str(tmp_path / "quiet.mcap")), HANG_GUARD_S)
    summary = await asyncio.wait_for(handle.stop(), HANG_GUARD_S)
    assert summary.total_frames == 0
    assert check_mcap(tmp_path / "quiet.mcap")["messages"] == []


@pytest.mark.asyncio
async def test_two_starts_make_two_files(glove, tmp_path, capfd):
    _, dev = glove
    sn = dev.serial_number
    rec = k.TopicRecorder()
    rec.record(dev.subscribe("tactile"))
    first = await asyncio.wait_for(rec.start(str(tmp_path / "a.mcap")), HANG_GUARD_S)
    capfd.readouterr()
    rec.record(dev.subscribe("imu_raw/palm"))
    # The running recording keeps its channels, and the log says so.
    assert (f"record() after start(): channel '{sn}/imu_raw/palm' goes into the next start() "
            "only; the recordings already started keep their channels") in capfd.readouterr().err
    second = await asyncio.wait_for(rec.start(str(tmp_path / "b.mcap")), HANG_GUARD_S)
    for h in (first, second):
        await asyncio.wait_for(h.stop(), HANG_GUARD_S)
    assert [c["topic"] for c in check_mcap(tmp_path / "a.mcap")["channels"]] == [f"/{sn}/tactile"]
    assert [c["topic"] for c in check_mcap(tmp_path / "b.mcap")["channels"]] == [
        f"/{sn}/tactile", f"/{sn}/imu_raw/palm"]


def test_start_refusals_create_no_file(glove, mgr, tmp_path, capfd):  # noqa: F811
    _, dev = glove
    sn = dev.serial_number
    rec = k.TopicRecorder()
    rec.record(dev.subscribe("tactile"))
    with pytest.raises(RuntimeError, match="no running event loop"):
        rec.start(str(tmp_path / "no_loop.mcap"))

    mgr.disconnect("glove")
    capfd.readouterr()
    async def start():
        return await rec.start(str(tmp_path / "gone.mcap"))

    with pytest.raises(k.KivoException) as e:
        asyncio.run(start())
    assert str(e.value) == f"device with SN '{sn}' is not connected"
    err = capfd.readouterr().err
    assert f"Recording: device SN '{sn}' not found in connected devices" in err
    assert not (tmp_path / "no_loop.mcap").exists()
    assert not (tmp_path / "gone.mcap").exists()


EXIT_SCRIPT = """
import asyncio, sys, threading
import kivo_sdk as k

mgr = k.SdkManager.instance()
dev = mgr.connect(address=sys.argv[1], device_name="glove",
                  options=k.ConnectOptions(timeout_ms=10000, enable_bridge=False))
rec = k.TopicRecorder()
rec.record(dev.subscribe("tactile"))

async def leave_pending():
    handle = await rec.start(sys.argv[2])
    alerts = handle.subscribe_alerts()
    pending = [alerts.__anext__(), handle.subscribe_metrics().__anext__(), handle.stop()]
    await asyncio.sleep(0)
    return pending

# The loop keeps running in a daemon thread while the interpreter ends.
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
asyncio.run_coroutine_threadsafe(leave_pending(), loop).result()
print("leaving", flush=True)
"""


def test_process_with_pending_reads_and_stop_exits_cleanly(glove_sim, tmp_path):
    sim = glove_sim
    script = tmp_path / "pending.py"
    script.write_text(EXIT_SCRIPT)
    out = subprocess.run(["/usr/bin/python3", str(script), sim.address, str(tmp_path / "e.mcap")],
                         capture_output=True, text=True, timeout=60)  # hang guard
    assert "terminate called" not in out.stderr
    assert out.returncode == 0, out.stderr
    assert out.stdout == "leaving\n"


MCAP_MAGIC = b"\x89MCAP0\r\n"


@pytest.mark.asyncio
async def test_a_handle_dropped_without_stop_finishes_its_file(glove, tmp_path, capfd):
    _, dev = glove
    rec = k.TopicRecorder()
    rec.record(dev.subscribe("fast_counter"))
    own = dev.subscribe("fast_counter")
    out = tmp_path / "dropped.mcap"
    handle = await asyncio.wait_for(rec.start(str(out)), HANG_GUARD_S)
    # Values come meanwhile (read without another awaitable of the SDK).
    read = []
    eventually(lambda: read.append(own.recv()) or len([v for v in read if v is not None]) > 20,
               "values of the recorded stream")
    capfd.readouterr()
    del handle
    eventually(lambda: out.read_bytes().endswith(MCAP_MAGIC), "the file's footer")
    found = check_mcap(out)  # the streaming reader, then the indexed one
    assert len(found["messages"]) == found["indexedMessages"] > 0
    assert found["statistics"]["messageCount"] == str(len(found["messages"]))
    # Finished by its stop, as `stop()` finishes it: not by the writer finding
    # its handle gone, which drops what was queued and warns.
    assert "control channel closed" not in capfd.readouterr().err


@pytest.mark.asyncio
async def test_disconnect_all_finishes_the_recordings_first(glove, mgr, tmp_path):  # noqa: F811
    _, dev = glove
    rec = k.TopicRecorder()
    rec.record(dev.subscribe("fast_counter"))
    out = tmp_path / "disconnected.mcap"
    handle = await asyncio.wait_for(rec.start(str(out)), HANG_GUARD_S)
    await asyncio.wait_for(first_status(handle.subscribe_status(), lambda s: s.frame_count > 0),
                           HANG_GUARD_S)
    mgr.disconnect_all()
    assert out.read_bytes().endswith(MCAP_MAGIC)
    # The handle's stop gives the summary of that stop, once.
    summary = await asyncio.wait_for(handle.stop(), HANG_GUARD_S)
    found = check_mcap(out)
    assert summary.total_frames == len(found["messages"]) == found["indexedMessages"] > 0
    with pytest.raises(k.KivoException, match="^recording already stopped$"):
        await handle.stop()


# The script records the fast counter and reads it itself for a while, prints
# what it read, then ends with the recording running, in one of the ways a
# program ends (or after an exit handler of its own stopped it). Its last exit
# handler, registered before the import and so run after the module's
# clean-up, prints whether the file was finished by then.
EXIT_RECORDING = """
import asyncio, atexit, gc, json, signal, sys, threading, time

address, path, seconds, ending = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]

def finished_by_now():
    with open(path, "rb") as f:
        print(json.dumps({"finished": f.read().endswith(b"\\x89MCAP0\\r\\n")}), flush=True)

atexit.register(finished_by_now)
import kivo_sdk as k

async def stop_it():
    return await handle.stop()

def stop():
    summary = asyncio.run(stop_it())
    print(json.dumps({"stopped": summary.total_frames}), flush=True)

if ending == "exit handler":
    atexit.register(stop)  # before the SDK started
m = k.SdkManager.instance()
dev = m.connect(address=address, device_name="glove",
                options=k.ConnectOptions(timeout_ms=10000, enable_bridge=False))
rec = k.TopicRecorder()
rec.record(dev.subscribe("fast_counter"))
own = dev.subscribe("fast_counter")

async def start():
    return await rec.start(path)

async def read_for(seconds):
    read, until = [], time.monotonic() + seconds
    while (left := until - time.monotonic()) > 0:
        try:
            read.append(await asyncio.wait_for(own.recv_async(), left))
        except asyncio.TimeoutError:
            break
    return read

if ending == "loop thread":
    # The recording's handle stays in a task of a loop that a daemon thread
    # keeps running.
    loop, started = asyncio.new_event_loop(), threading.Event()
    threading.Thread(target=loop.run_forever, daemon=True).start()

    async def hold():
        global held
        kept = await start()
        held = asyncio.current_task()  # a loop keeps its tasks only weakly
        started.set()
        await asyncio.Event().wait()

    asyncio.run_coroutine_threadsafe(hold(), loop)
    assert started.wait(30)
else:
    handle = asyncio.run(start())
read = asyncio.run(read_for(seconds))
print(json.dumps({"read": read}), flush=True)
if ending == "paused":
    async def pause():
        await handle.pause()
    asyncio.run(pause())
if ending == "daemon thread":
    def keep(kept):
        threading.Event().wait()

    threading.Thread(target=keep, args=(handle,), daemon=True).start()
    del handle
if ending == "cycle":
    gc.disable()  # collected as the interpreter finalises
    cycle = [handle]
    cycle.append(cycle)
    del handle, cycle
if ending == "sys.exit":
    sys.exit(3)
if ending == "raise":
    raise SystemError("the script's own error")
if ending == "Ctrl-C":
    raise KeyboardInterrupt
if ending == "SIGTERM":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(4))
    signal.raise_signal(signal.SIGTERM)
"""


@pytest.mark.parametrize("ending, seconds, status", [
    ("end", 0.5, 0), ("sys.exit", 2.0, 3), ("raise", 0.5, 1), ("end", 2.0, 0),
    ("exit handler", 0.5, 0), ("Ctrl-C", 0.5, -2), ("SIGTERM", 0.5, 4), ("paused", 0.5, 0),
    ("cycle", 0.5, 0), ("daemon thread", 0.5, 0), ("loop thread", 0.5, 0),
])
def test_a_recording_running_at_exit_is_finished_with_what_it_received(
        glove_sim, tmp_path, ending, seconds, status):
    out = tmp_path / "home" / "exit.mcap"
    script = tmp_path / "exit.py"
    script.write_text(EXIT_RECORDING)
    run = subprocess.run(["/usr/bin/python3", str(script), glove_sim.address, str(out),
                          str(seconds), ending],
                         capture_output=True, text=True, timeout=HANG_GUARD_S)
    assert run.returncode == status, run.stderr[-2000:]
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    # Finished before the program's last exit handler ran, not by whatever
    # happens to the handle as the interpreter finalises.
    assert lines[-1] == {"finished": True}, run.stderr[-2000:]
    found = check_mcap(out, "--data")  # complete: both readers, no "unfinished"
    recorded = [json.loads(m["data"]) for m in found["messages"]]
    assert len(recorded) == found["indexedMessages"] > 0
    if ending == "exit handler":
        assert lines[1:-1] == [{"stopped": len(recorded)}], run.stderr[-2000:]
    # Every value the script read since the recording's first, but for a few.
    read = [v for v in lines[0]["read"] if v >= recorded[0]]
    kept = set(read) & set(recorded)
    assert len(kept) >= 0.9 * len(read), (len(kept), len(read))


# ---- Faults: a killed process, a full disk --------------------------------------

RECORD_SCRIPT = """
import asyncio, sys
import kivo_sdk as k

mgr = k.SdkManager.instance()
dev = mgr.connect(address=sys.argv[1], device_name="glove",
                  options=k.ConnectOptions(timeout_ms=10000, enable_bridge=False))
rec = k.TopicRecorder(compression=sys.argv[3])
rec.record(dev.subscribe("tactile"))

async def record():
    handle = await rec.start(sys.argv[2])
    async for status in handle.subscribe_status():
        print(status.frame_count, flush=True)

asyncio.run(record())
"""


@pytest.mark.parametrize("compression", ["lz4", "zstd", "none"])
def test_a_killed_recording_keeps_all_but_its_last_second(glove_sim, tmp_path, compression):
    out = tmp_path / "home" / "crash.mcap"
    script = tmp_path / "record.py"
    script.write_text(RECORD_SCRIPT)
    child = subprocess.Popen(["/usr/bin/python3", str(script), glove_sim.address, str(out),
                              compression], stdout=subprocess.PIPE)
    try:
        # A status comes about once a second: the third with frames is ~3 s in.
        read_lines(child, lambda lines: sum(int(n) > 0 for n in lines) >= 3)
        killed_at = time.time_ns()
        child.kill()
        assert child.wait(timeout=HANG_GUARD_S) == -9
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

    found = check_mcap(out, "--unfinished")
    assert not found["complete"]
    assert found["header"] is not None
    assert [c["topic"][-8:] for c in found["channels"]] == ["/tactile"]
    assert [m["name"] for m in found["metadata"]] == ["recording_info"]
    sequences = [m["sequence"] for m in found["messages"]]
    assert sequences == list(range(len(sequences))) and len(sequences) > 50
    # Chunks close once a second old (and the 100 ms check runs): what the
    # kill lost is the last second or so.
    newest = max(int(m["logTime"]) for m in found["messages"])
    assert killed_at - newest < 1.5e9, (killed_at - newest) / 1e9


FULL_DISK_SCRIPT = """
import asyncio, errno, json, os, sys, time
import kivo_sdk as k

mgr = k.SdkManager.instance()
dev = mgr.connect(address=sys.argv[1], device_name="glove",
                  options=k.ConnectOptions(timeout_ms=10000, enable_bridge=False))
folder = sys.argv[2]
rec = k.TopicRecorder()
rec.record(dev.subscribe("tactile"))
rec.record(dev.subscribe("imu_raw/palm"))

def fill(path):
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(bytes(4096))
        except OSError as e:
            assert e.errno == errno.ENOSPC, e

async def record():
    handle = await rec.start(os.path.join(folder, "full.mcap"))
    alerts = handle.subscribe_alerts()
    status = handle.subscribe_status()
    async for s in status:
        if s.frame_count > 0:
            break
    fill(os.path.join(folder, "filler"))
    # Quality alerts (a loaded machine's sync offset) may come first.
    alert = await asyncio.wait_for(alerts.__anext__(), 30)
    while alert.metric != "write_error":
        alert = await asyncio.wait_for(alerts.__anext__(), 30)
    # Recording goes on: no further line, no alert. The first status read may be the
    # one published before the failure (the channel keeps the latest); three more follow.
    after = []
    async for s in status:
        after.append([s.state, s.frame_count])
        if len(after) == 4:
            break
    print("stopping", file=sys.stderr, flush=True)
    try:
        await handle.stop()
        error = None
    except k.KivoException as e:
        error = str(e)
    print(json.dumps({"metric": alert.metric, "message": alert.message,
                      "value": alert.current_value,
                      "after": after, "stop_error": error}), flush=True)

asyncio.run(record())
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="mounts a small tmpfs in a mount namespace of its own (root)")
def test_a_full_disk_is_reported_at_once_and_by_stop(glove_sim, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    script = tmp_path / "full.py"
    script.write_text(FULL_DISK_SCRIPT)
    run = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec /usr/bin/python3 "$@"', "sh",
         str(disk), str(script), glove_sim.address, str(disk)],
        capture_output=True, text=True, timeout=120)  # hang guard
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    assert got["metric"] == "write_error" and got["value"] == 1.0
    assert got["message"] == "MCAP write error: No space left on device"
    assert [state for state, _ in got["after"]] == ["recording"] * 4
    assert len({frames for _, frames in got["after"][1:]}) == 1  # nothing more is written
    assert got["stop_error"] == "MCAP finish error: MCAP write error: No space left on device"

    before, _, at_stop = run.stderr.partition("stopping\n")
    errors = [line for line in before.splitlines() if "ERROR" in line]
    assert len(errors) == 1, errors
    assert errors[0].endswith("MCAP file no longer writable, frames are dropped: "
                              "MCAP write error: No space left on device")
    assert [line for line in at_stop.splitlines() if "ERROR" in line][-1].endswith(
        "MCAP finish error: MCAP write error: No space left on device")
