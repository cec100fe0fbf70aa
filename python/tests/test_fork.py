"""A process forked after the SDK started: its calls are refused at once with a
RuntimeError that says why, and its exit leaves the parent's devices alone."""

import asyncio
import json
import multiprocessing
import os
import subprocess
import sys
import textwrap

import pytest

import kivo_sdk as k
from sim_devices import ROOT, SESSION_CLOSE, connect, mgr, sims  # noqa: F401 (fixtures)
from waiting import HANG_GUARD_S, eventually

REFUSED = ("RuntimeError",
           "kivo_sdk cannot be used in a process forked after the SDK started (its threads "
           "stayed in the parent process): start child processes with the 'spawn' start method "
           "(multiprocessing.set_start_method(\"spawn\")), or fork before the first "
           "SdkManager.instance()")
STREAM_CANCEL = 0x34

# What a pool worker calls, by name; filled by the parent before the pool forks.
_CALLS = {}


def _call_in_worker(name):
    try:
        _CALLS[name]()
    except BaseException as e:  # noqa: B902 (what the call raised is the answer)
        return type(e).__name__, str(e)
    return None


def refused_in_pool_workers(names):
    """What each call raises in a worker of a pool forked now, by name."""
    with multiprocessing.get_context("fork").Pool(1) as pool:
        pending = {name: pool.apply_async(_call_in_worker, (name,)) for name in names}
        # A worker that hangs fails the test here instead of hanging it.
        return {name: p.get(timeout=HANG_GUARD_S) for name, p in pending.items()}


def test_a_pool_worker_forked_after_instance_is_refused(sims, mgr):
    sim = sims("glove")
    _CALLS.clear()
    _CALLS.update({
        "instance": k.SdkManager.instance,
        "connect": lambda: connect(mgr, sim, "glove"),
        "disconnect_all": mgr.disconnect_all,
    })
    got = refused_in_pool_workers(_CALLS)
    assert got == dict.fromkeys(_CALLS, REFUSED)


def test_a_pool_worker_forked_after_a_connect_is_refused(sims, mgr):
    sim = sims("glove")
    glove = connect(mgr, sim, "glove")
    sub = glove.subscribe("hand_joint_angles")
    callback = glove.imu_data_palm().subscribe_with_callback(lambda v: None)
    eventually(lambda: sub.recv() is not None, "a first value")
    _CALLS.clear()
    _CALLS.update({
        "manager get": lambda: mgr.get("glove.sample_rate_hz"),
        "device get": lambda: glove.get("sample_rate_hz"),
        "subscribe": lambda: glove.subscribe("imu_data/palm"),
        "recv": sub.recv,
        "recv_async": lambda: asyncio.run(sub.recv_async()),
        "callback close": callback.close,
        "subscription close": sub.close,
        "disconnect": glove.disconnect,
        "calibrate_blocking": lambda: glove.calibrate_blocking(timeout_s=1),
        "bundle preview": lambda: mgr.preview_user_data(str(ROOT / "no-such-bundle.zip")),
    })
    got = refused_in_pool_workers(_CALLS)
    assert got == dict.fromkeys(_CALLS, REFUSED)
    # The parent's own calls go on.
    assert glove.get("sample_rate_hz") == 100
    eventually(lambda: sub.recv() is not None, "a value after the workers")
    callback.close()


# The child ends as a program does (`sys.exit`: the exit hook, then finalisation
# with the device, its subscriptions and the manager still referenced). Its
# exit must neither wait for the parent's threads nor run any of the SDK's
# clean-up on the state it inherited, whose locks those threads may have held
# at the fork: the hub's release of a subscription that finalisation drops,
# logged at debug level, is the one that shows.
FORKED_EXIT = """
import json, os, sys
sys.path[:0] = [{sim!r}, {tests!r}]
from kivo_sim.launcher import SimProcess
from waiting import eventually
import kivo_sdk as k

sim = SimProcess(kind="glove")
m = k.SdkManager.instance()
k.set_log_level("error")  # on top of KIVO_LOG=debug, which lets the child's debug lines out
glove = m.connect(address=sim.address, device_name="glove",
                  options=k.ConnectOptions(timeout_ms=10000, enable_bridge=False))
sub = glove.subscribe("hand_joint_angles")
callback = None
if {callback}:
    callback = glove.imu_data_palm().subscribe_with_callback(lambda v: None)
eventually(lambda: sub.recv() is not None, "a first value")
before = sim.cmd(cmd="state")
k.set_log_level("debug")  # the child's: it would say what it cleans up
pid = os.fork()
if pid == 0:
    sys.exit(0)
k.set_log_level("error")
status = None
def child_ended():
    global status
    done, status = os.waitpid(pid, os.WNOHANG)
    return done
try:
    eventually(child_ended, "the child's exit", {guard})
    done = True
except AssertionError:  # hung: ended here, so that the parent's checks still run
    done = False
    os.kill(pid, 9)
    os.waitpid(pid, 0)
after = sim.cmd(cmd="state")
eventually(lambda: sub.recv() is not None, "a value after the child")
print(json.dumps({{
    "exit": os.waitstatus_to_exitcode(status) if done else "hung",
    "sessions": before["sessions"] == after["sessions"],
    "streams": [s["stream_id"] for s in before["streams"]] ==
               [s["stream_id"] for s in after["streams"]],
    "closes": [after["counts"].get(f"rx_0x{{t:02x}}", 0) - before["counts"].get(f"rx_0x{{t:02x}}", 0)
               for t in ({close}, {cancel})],
    "get": glove.get("sample_rate_hz"),
}}))
if callback:
    callback.close()
m.disconnect_all()
sim.close()
"""


# With a callback open, finalisation keeps the subscriptions; without, it drops them.
@pytest.mark.parametrize("callback", [True, False], ids=["with a callback", "without"])
def test_a_forked_child_that_calls_nothing_exits_at_once_and_leaves_the_device_alone(
        tmp_path, callback):
    code = FORKED_EXIT.format(sim=str(ROOT / "sim"), tests=str(ROOT / "python" / "tests"),
                              guard=HANG_GUARD_S, close=SESSION_CLOSE, cancel=STREAM_CANCEL,
                              callback=callback)
    env = dict(os.environ, HOME=str(tmp_path), KIVO_LOG="debug")
    # The child's memory that only the parent's threads referenced is no leak.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, env=env, timeout=4 * HANG_GUARD_S)
    assert out.returncode == 0, out.stderr
    assert "Cleaning up virtual subscription" not in out.stderr, out.stderr
    assert json.loads(out.stdout) == {"exit": 0, "sessions": True, "streams": True,
                                      "closes": [0, 0], "get": 100}
