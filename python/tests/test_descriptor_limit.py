"""A process out of file descriptors. Each descriptor the runtime and the client make on the way to
a process's first connect (the runtimes' event loops, the socket, the retry clock and its listener,
files, and with the device served on the network the Zenoh session's) is refused in turn: the
child's limit leaves exactly n free for n = 0, 1, ... up to as many as the connect keeps. Each row
either connects or raises KivoException naming "Too many open files"; none says "Device
disconnected", raises another class, dies, or logs a loop or task that died. Then the same for
the calls of a program that has a stream open, each with 0 to 5 descriptors free: each works or
raises, and the program goes on and ends with its own status."""

import os
import shutil
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from sim_devices import ROOT
from waiting import SANITIZED

# The children's limit: `leave_free(n)` sets the lowest one below which exactly n descriptors
# are free.
LIMIT = textwrap.dedent("""
    import fcntl, resource

    def is_open(fd):
        try:
            fcntl.fcntl(fd, fcntl.F_GETFD)
            return True
        except OSError:
            return False

    def leave_free(n):
        free = [fd for fd in range(4096) if not is_open(fd)]
        resource.setrlimit(resource.RLIMIT_NOFILE, (free[n], resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
""")

# Python's own imports and the simulated device come before the limit; everything of the
# SDK after it, as a program's first connect.
CHILD = LIMIT + textwrap.dedent("""
    import sys
    sim_dir, left, bridge = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "bridge"
    sys.path.insert(0, sim_dir)
    from kivo_sim.launcher import SimProcess
    import kivo_sdk as k

    k.set_log_level("warn")
    sim = SimProcess(kind="glove")

    def open_count():
        return sum(map(is_open, range(4096)))

    def connect():
        m = k.SdkManager.instance()
        return m.connect(address=sim.address, device_name="glove",
                         options=k.ConnectOptions(timeout_ms=10_000, enable_bridge=bridge))

    if left < 0:  # how many descriptors the first connect keeps
        before = open_count()
        connect()
        print(open_count() - before)
        sys.exit(0)
    leave_free(left)
    try:
        connect()
        print("connected")
    except Exception as e:
        print(f"{type(e).__name__}: {e}")
""")

# Log lines of a piece of the SDK that died of it, rather than reporting it.
DIED = ("loop failed", "task failed", "handler failed", "Bad file descriptor", "terminate called")


def died(log):
    return [line for line in log.splitlines() if any(d in line for d in DIED)]


def refused(said):
    return said.startswith("KivoException: ") and said.endswith("Too many open files")
# Serving the device on the network scouts: in a network namespace of its own.
NAMESPACE = ["unshare", "-rn", "sh", "-c",
             "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
             ' && exec "$0" "$@"']


def namespaces_allowed():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-rn", "true"], capture_output=True).returncode == 0


def run(script, args, home, bridge):
    """(exit status, standard output, standard error) of `script` in a fresh process with `home`
    as HOME, in a network namespace of its own when the device is served on the network; the
    status is None when it hung."""
    env = dict(os.environ, HOME=str(home), KIVO_TELEMETRY_DISABLE="1")
    env.pop("KIVO_LOG", None)
    # The children wait as the tests do (waiting.py, beside this file).
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.dirname(os.path.abspath(__file__)), env.get("PYTHONPATH")) if p)
    command = [sys.executable, "-c", script, str(ROOT / "sim"), *map(str, args),
               "bridge" if bridge else "direct"]
    try:
        out = subprocess.run(NAMESPACE + command if bridge else command, capture_output=True,
                             text=True, env=env, timeout=120)
    except subprocess.TimeoutExpired as hung:
        return None, "hung", hung.stderr.decode() if hung.stderr else ""
    return out.returncode, out.stdout.strip(), out.stderr


def run_child(left, home, bridge):
    _, said, log = run(CHILD, [left], home, bridge)
    return said, log


# A sanitizer's runtime needs descriptors of its own at the limit: UBSan probes memory
# through a pipe before it trusts a vtable, and reports every virtual call as invalid
# when none is left for it.
pytestmark = [pytest.mark.long, pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's runtime itself needs descriptors at the limit")]


@pytest.fixture(params=[False, True], ids=["device only", "device served on the network"])
def bridge(request):
    if request.param and not namespaces_allowed():
        pytest.skip("network namespaces not allowed here")
    return request.param


def test_each_descriptor_of_a_first_connect_refused_in_turn(tmp_path, bridge):
    kept, log = run_child(-1, tmp_path / "count", bridge)
    assert kept.isdigit(), log
    rows = range(int(kept) + 1)
    outcomes = {left: run_child(left, tmp_path / str(left), bridge) for left in rows}
    wrong = {left: (said, died(log)) for left, (said, log) in outcomes.items()
             if not (said == "connected" or refused(said)) or died(log)}
    assert not wrong, wrong
    # None left: the first call that needs one, making the SDK's runtimes, says so.
    assert outcomes[0][0].startswith("KivoException: ") and "Too many open files" in outcomes[0][0]
    assert outcomes[rows[-1]][0] == "connected", outcomes[rows[-1]]


# A program with a stream open runs into the limit: `leave_free(left)`, then one call of the
# table. Whatever the call says, the program goes on reading its stream and ends with a status
# of its own (7).
AT_LIMIT = LIMIT + textwrap.dedent("""
    import asyncio, json, os, sys, threading
    sim_dir, row, left, home, bridge = sys.argv[1:3] + [int(sys.argv[3])] + sys.argv[4:6]
    sys.path.insert(0, sim_dir)
    from kivo_sim.launcher import SimProcess
    from waiting import eventually
    import kivo_sdk as k

    k.set_log_level("warn")
    sims = [SimProcess(kind="glove")]
    if row == "second connect":
        sims.append(SimProcess(kind="glove", extra=["--set", json.dumps(
            {"cmd": "discover", "serial": "KG1K-SIM-0002"})]))
    m = k.SdkManager.instance()
    options = k.ConnectOptions(timeout_ms=10_000, enable_bridge=bridge == "bridge")
    glove = m.connect(address=sims[0].address, device_name="glove", options=options)

    def values(sub, n):  # whether `n` more values of `sub` come within 10 s
        wanted = [n]

        def all_came():
            while wanted[0] and sub.recv() is not None:
                wanted[0] -= 1
            return wanted[0] == 0

        try:
            return eventually(all_came, "the stream's values", timeout=10)
        except AssertionError:
            return False

    stream = None
    if row != "first subscribe refused":
        stream = glove.subscribe("imu_raw/palm")
        assert values(stream, 1)

    async def record():
        recorder = k.TopicRecorder()
        recorder.record(stream)
        handle = await recorder.start(os.path.join(home, "r.mcap"))
        await handle.stop()

    def reconnect():
        m.disconnect("glove")
        m.connect(address=sims[0].address, device_name="glove", options=options)

    calls = {
        "second connect": lambda: m.connect(address=sims[1].address, device_name="glove2",
                                            options=options),
        "subscribe raw": lambda: glove.subscribe("imu_raw/index"),
        "subscribe computed": lambda: glove.subscribe("hand_joint_angles"),
        "subscribe with callback": lambda: glove.imu_index().subscribe_with_callback(
            lambda value: called.set()),
        "save_params": glove.save_params,
        "disconnect and connect": reconnect,
        "recording start": lambda: loop.run_until_complete(record()),
        "first subscribe refused": lambda: glove.subscribe("imu_raw/palm"),
    }
    called = threading.Event()
    loop = asyncio.new_event_loop()  # Python's own descriptors, before the limit
    leave_free(left)
    try:
        kept = calls[row]()
        print("done")
        if row == "subscribe with callback":
            print("called back" if called.wait(10) else "never called back")
    except Exception as e:
        print(f"{type(e).__name__}: {e}")
    sys.stdout.flush()
    # What the call left running meets the limit from here on, if ever.
    if stream is not None and row != "disconnect and connect":
        print("stream goes on" if values(stream, 20) else "stream stopped")
    sys.exit(7)
""")

CALLS = ["second connect", "subscribe raw", "subscribe computed", "subscribe with callback",
         "save_params", "disconnect and connect", "recording start", "first subscribe refused"]
# A computed stream's solver writes the hand model to a temporary file, and says so in its own
# words when it cannot.
IK_TEMP_FILE = ("KivoException: Internal error: hand_solver: IK construction failed: io error during"
                " tempfile create")


def run_at_limit(row, left, home, bridge):
    """(exit status, lines printed, standard error) of one row's child."""
    home.mkdir()
    status, said, log = run(AT_LIMIT, [row, left, home], home, bridge)
    return status, said.splitlines(), log


def went_well(row, status, said, log):
    answered = said and (said[0] == "done" or refused(said[0])
                         or (row == "subscribe computed" and said[0] == IK_TEMP_FILE))
    went_on = all(line in ("called back", "stream goes on") for line in said[1:])
    return status == 7 and answered and went_on and not died(log)


def test_calls_with_a_stream_open_at_the_limit_raise_or_work(tmp_path, bridge):
    cases = [(row, left) for row in CALLS for left in range(6)]
    with ThreadPoolExecutor(8) as pool:
        runs = pool.map(lambda case: run_at_limit(
            *case, tmp_path / f"{CALLS.index(case[0])}-{case[1]}", bridge), cases)
        outcomes = dict(zip(cases, runs))
    wrong = {case: (status, said, died(log)) for case, (status, said, log) in outcomes.items()
             if not went_well(case[0], status, said, log)}
    assert not wrong, wrong
