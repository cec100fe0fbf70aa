"""Blocking calls wait on the device without holding the interpreter lock:
other Python threads run meanwhile, Ctrl-C ends the wait at once, and a
daemon thread inside such a call when the interpreter exits ends quietly."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from own_network import run_python
from sim_devices import connect, mgr, sims  # noqa: F401
from waiting import SANITIZED
from test_hand2_sim import realtime_frame

import kivo_sdk as k

GET_RESP = 0x21
# Generous: far below the 30 s the interrupted calls would otherwise take.
INTERRUPT_BOUND_S = 15


@pytest.fixture
def no_forced_switches():
    """Another thread then runs only while the main thread has released the lock."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(60)
    yield
    sys.setswitchinterval(old)


def test_other_threads_run_during_a_get_that_times_out(sims, mgr, runs_beside):
    sim = sims("glove")
    glove = mgr.connect(address=sim.address, device_name="glove",
                        options=k.ConnectOptions(timeout_ms=300, retry_count=1,
                                                 enable_bridge=False))
    sim.cmd(cmd="drop", count=1000, types=[GET_RESP])
    for get, path in ((glove.get, "sample_rate_hz"), (mgr.get, "glove.sample_rate_hz")):
        with pytest.raises(k.KivoException):
            runs_beside(get, path)
    sim.cmd(cmd="drop", count=0)
    assert glove.get("sample_rate_hz") == 100


def test_a_callback_subscription_delivers_while_another_thread_waits_in_a_get(
        sims, mgr, capfd, no_forced_switches):
    sim = sims("hand2")
    sim.cmd(cmd="streams", on=False)  # only the frames pushed below
    hand = mgr.connect(address=sim.address, device_name="hand2",
                       options=k.ConnectOptions(timeout_ms=20000, enable_bridge=False))
    frames = 5
    seen = []
    all_seen = threading.Event()

    def on_frame(frame):
        seen.append(frame.header.seq)
        if len(seen) == frames:
            all_seen.set()

    sub = hand.joint_states().subscribe_with_callback(on_frame)
    get_done = threading.Event()
    delivered_during_get = []

    def push_while_blocked():
        # Runs only once the main thread waits inside `get` (lock released).
        joints = [(j, 0, 0.0, 0.0, 0.0, 0.0, 24.0, 40.0, 0) for j in range(20)]
        for seq in range(1, frames + 1):
            sim.cmd(cmd="push", path="realtime_stream", hex=realtime_frame(seq, joints).hex())
        delivered_during_get.append(all_seen.wait(10) and not get_done.is_set())

    capfd.readouterr()
    # Well inside the request timeout (about four seconds here).
    sim.cmd(cmd="delay", ms=1500, types=[GET_RESP])
    pusher = threading.Thread(target=push_while_blocked)
    pusher.start()
    try:
        assert hand.get("max_current_ma") == 1500
    finally:
        get_done.set()
        pusher.join()
        sim.cmd(cmd="delay", ms=0)
        sub.close()
    assert delivered_during_get == [True]
    assert seen == list(range(1, frames + 1))
    assert "lagged" not in capfd.readouterr().err


@pytest.fixture
def ctrl_c_handled():
    """Python's Ctrl-C handler, as a terminal session has it: a shell starts
    background jobs with SIGINT ignored, and Python then leaves it so."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


def interrupt_when_released(entering):
    """A thread that sends SIGINT to this process once `entering` is set and
    the main thread lets it run: with forced switches off, that is once the
    main thread waits with the lock released."""
    def send():
        entering.wait()
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=send)
    t.start()
    return t


def test_ctrl_c_ends_a_connect_to_a_silent_address_and_the_next_connect_works(
        sims, mgr, ctrl_c_handled):
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    silent.settimeout(INTERRUPT_BOUND_S)
    address = "%s:%d" % silent.getsockname()

    probed_after = []

    def interrupt_on_first_probe():
        try:
            silent.recvfrom(2048)
        except OSError:
            return
        probed_after.append(time.monotonic() - start)
        os.kill(os.getpid(), signal.SIGINT)

    watcher = threading.Thread(target=interrupt_on_first_probe)
    watcher.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                mgr.connect(address=address, device_name="silent",
                            options=k.ConnectOptions(timeout_ms=30000, enable_bridge=False))
            except k.KivoException as e:
                # Tells a lost interrupt from a probe that never came.
                pytest.fail("connect ended without the interrupt (%s); first probe after %s s"
                            % (e, probed_after or "none"))
        assert time.monotonic() - start < INTERRUPT_BOUND_S
    finally:
        watcher.join()
        silent.close()
    sim = sims("glove")
    glove = connect(mgr, sim, "glove")
    assert glove.get("sample_rate_hz") == 100
    assert [name for name, _ in mgr.get_connected_devices()] == ["glove"]


# In a fresh interpreter, so that the scan runs in a network namespace of its own.
SCAN_INTERRUPTED = """
import os, signal, sys, threading
import kivo_sdk as k

sys.setswitchinterval(60)  # the sender runs once the scan waits with the lock released
signal.signal(signal.SIGINT, signal.default_int_handler)
m = k.SdkManager.instance()
entering = threading.Event()
sender = threading.Thread(target=lambda: (entering.wait(), os.kill(os.getpid(), signal.SIGINT)))
sender.start()
try:
    entering.set()
    m.scan()
    print("the scan ended without the interrupt")
except KeyboardInterrupt:
    print("interrupted")
sender.join()
print(type(m.scan()).__name__)
"""


def test_ctrl_c_ends_a_scan_and_the_next_scan_works():
    out = run_python(["-c", SCAN_INTERRUPTED], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupted", "list"]


# A daemon thread loops in one call while the main thread ends; the exit's
# clean-up finds it inside the SDK, or on its way in or out, or handing a
# callback a value. Whatever the row, the process ends with the status Python
# gives it and nothing of the SDK's on standard error.
DAEMON_IN_CALL = """
import atexit, os, sys, threading

def after_the_clean_up():
    # Registered before the import, so run after the module's clean-up: the
    # daemon thread stays where it is meanwhile, neither ending nor going on.
    before = rounds
    worker.join(1.0)
    if not worker.is_alive() or rounds > before + 1:
        print(f"the daemon thread went on: {rounds - before} rounds", file=sys.stderr)

atexit.register(after_the_clean_up)
import kivo_sdk as k

call, address, ending = sys.argv[1:]
k.set_log_level("off")
m = k.SdkManager.instance()
if address:
    dev = m.connect(address=address, device_name="d",
                    options=k.ConnectOptions(timeout_ms=10000, enable_bridge=False))
looping = threading.Event()
refused = ()  # what the call raises every round, by design
if call in ("step", "reset"):
    session = k.RetargetSession.for_hand(k.HandModel.KivoHand2, k.Handedness.Right)
    frame = [[0.0, 0.01 * i, 0.0] for i in range(21)]
    run = (lambda: session.step(frame)) if call == "step" else session.reset
elif call == "for_hand":
    run = lambda: k.RetargetSession.for_hand(k.HandModel.KivoHand, k.Handedness.Left)
elif call == "preview_user_data":
    uid = m.create_user("u")["user_id"]
    models = os.path.join(os.environ["HOME"], ".kivo/sdk/users", uid, "models")
    os.makedirs(models)
    with open(os.path.join(models, "left_hand.urdf"), "w") as f:
        f.write('<robot name="l"/>')
    bundle = m.export_user_data(uid, os.path.join(os.environ["HOME"], "u.zip"))["out_path"]
    run = lambda: m.preview_user_data(bundle)
elif call == "tactile_status":
    run = lambda: dev.tactile_status("index")
elif call == "calibrate_blocking":
    run = lambda: dev.calibrate_blocking(timeout_s=0.05)  # the default user: refused at once
    refused = k.KivoException
elif call == "calibrating":
    # A calibration that runs for minutes, handing its feedback to Python.
    m.switch_user(m.create_user("w")["user_id"])
    run = lambda: dev.calibrate_blocking(timeout_s=600, on_feedback=lambda e: looping.set())
elif call == "get":
    run = lambda: dev.get("sample_rate_hz")  # the device answers late
elif call == "callback":
    # The subscription's callback itself waits in a get when the exit comes.
    def on_value(v):
        dev.get("sample_rate_hz")
        looping.set()
    sub = dev.imu_data_palm().subscribe_with_callback(on_value)
    run = lambda: dev.get("sample_rate_hz")

rounds = 0

def loop():
    global rounds
    while True:
        try:
            run()
        except refused:
            pass
        rounds += 1
        if rounds == 3:
            looping.set()

worker = threading.Thread(target=loop, daemon=True)
worker.start()
assert looping.wait(60)
# Freed as the interpreter finalises: a long call comes back meanwhile.
ballast = [[n] for n in range(int(os.environ["BALLAST"]))]
if ending == "sys.exit":
    sys.exit(3)
if ending == "raise":
    raise SystemError("the script's own error")
"""
# Runs of each row, at once: a thread caught at the wrong moment shows in
# some runs only. Under a sanitizer, whose interpreters take seconds and hundreds of
# MB each, one run per row, and a ballast whose slower frees last about as long.
DAEMON_RUNS = 1 if SANITIZED else 4
BALLAST = 10**5 if SANITIZED else 10**6
OWN_ERROR = "SystemError: the script's own error\n"


@pytest.mark.parametrize("call, kind, ending, status", [
    ("for_hand", None, "end", 0),
    ("step", None, "raise", 1),
    ("reset", None, "end", 0),
    ("preview_user_data", None, "raise", 1),
    ("tactile_status", "hand2", "end", 0),
    ("calibrate_blocking", "glove", "end", 0),
    ("step", None, "sys.exit", 3),
    ("step", None, "end", 0),
    ("get", "glove", "end", 0),
    ("calibrating", "glove", "end", 0),
    ("callback", "glove", "end", 0),
])
def test_a_daemon_thread_inside_a_call_at_exit_ends_quietly(
        sims, tmp_path, call, kind, ending, status):
    runs = []
    for n in range(DAEMON_RUNS):
        # A HOME each, the privacy notice shown already: standard error holds
        # only what the run printed.
        home = tmp_path / f"run{n}"
        (home / ".kivo" / "sdk").mkdir(parents=True)
        (home / ".kivo" / "sdk" / "storage.json").write_text('{"privacy_notice_shown": true}')
        address = ""
        if kind:
            sim = sims(kind)
            if call == "calibrating":
                sim.cmd(cmd="hand", routine="calibration")
            if call in ("get", "callback"):
                sim.cmd(cmd="delay", ms=50, types=[GET_RESP])
            address = sim.address
        env = dict(os.environ, HOME=str(home), BALLAST=str(BALLAST))
        if "LSAN_OPTIONS" in env:
            # Under the ASan run: its tally of the interpreter's own blocks it left out is no
            # output of ours (a leak is still reported).
            env["LSAN_OPTIONS"] += ":print_suppressions=0"
        runs.append(subprocess.Popen([sys.executable, "-c", DAEMON_IN_CALL, call, address, ending],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env))
    for run in runs:
        _, err = run.communicate(timeout=300)  # hang guard
        assert run.returncode == status, err[-2000:]
        if ending == "raise":
            # The script's own traceback, and nothing else.
            assert err.count("Traceback") == 1 and err.endswith(OWN_ERROR), err[-2000:]
        else:
            assert err == ""
