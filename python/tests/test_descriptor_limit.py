"""A process out of file descriptors. Each descriptor the runtime and the client make on the way to
a process's first connect (the runtimes' event loops, the socket, the retry clock and its listener,
files, and with the device served on the network the Zenoh session's) is refused in turn: the
child's limit leaves exactly n free for n = 0, 1, ... up to as many as the connect keeps. Each row
either connects or raises KivoException naming "Too many open files"; none says "Device
disconnected", raises another class, dies, or logs a loop or task that died."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from sim_devices import ROOT

# Python's own imports and the simulated device come before the limit; everything of the
# SDK after it, as a program's first connect.
CHILD = textwrap.dedent("""
    import fcntl, resource, sys
    sim_dir, left, bridge = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "bridge"
    sys.path.insert(0, sim_dir)
    from kivo_sim.launcher import SimProcess
    import kivo_sdk as k

    k.set_log_level("warn")
    sim = SimProcess(kind="glove")

    def is_open(fd):
        try:
            fcntl.fcntl(fd, fcntl.F_GETFD)
            return True
        except OSError:
            return False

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
    # The lowest limit below which exactly `left` descriptors are free.
    free = [fd for fd in range(4096) if not is_open(fd)]
    resource.setrlimit(resource.RLIMIT_NOFILE, (free[left], resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    try:
        connect()
        print("connected")
    except Exception as e:
        print(f"{type(e).__name__}: {e}")
""")

# Log lines of a piece of the SDK that died of it, rather than reporting it.
DIED = ("loop failed", "task failed", "handler failed", "Bad file descriptor", "terminate called")
# A sanitizer's runtime needs descriptors of its own at the limit: UBSan probes memory
# through a pipe before it trusts a vtable, and reports every virtual call as invalid
# when none is left for it.
SANITIZED = "libclang_rt." in os.environ.get("LD_PRELOAD", "")
# Serving the device on the network scouts: in a network namespace of its own.
NAMESPACE = ["unshare", "-rn", "sh", "-c",
             "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
             ' && exec "$0" "$@"']


def namespaces_allowed():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-rn", "true"], capture_output=True).returncode == 0


def run_child(left, home, bridge):
    env = dict(os.environ, HOME=str(home), KIVO_TELEMETRY_DISABLE="1")
    env.pop("KIVO_LOG", None)
    command = [sys.executable, "-c", CHILD, str(ROOT / "sim"), str(left),
               "bridge" if bridge else "direct"]
    out = subprocess.run(NAMESPACE + command if bridge else command, capture_output=True,
                         text=True, env=env, timeout=120)
    return out.stdout.strip(), out.stderr


@pytest.mark.long
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime itself needs descriptors at the limit")
@pytest.mark.parametrize("bridge", [False, True], ids=["device only", "device served on the network"])
def test_each_descriptor_of_a_first_connect_refused_in_turn(tmp_path, bridge):
    if bridge and not namespaces_allowed():
        pytest.skip("network namespaces not allowed here")
    kept, log = run_child(-1, tmp_path / "count", bridge)
    assert kept.isdigit(), log
    rows = range(int(kept) + 1)
    outcomes = {left: run_child(left, tmp_path / str(left), bridge) for left in rows}
    wrong = {left: (said, [line for line in log.splitlines() if any(d in line for d in DIED)])
             for left, (said, log) in outcomes.items()
             if not (said == "connected" or (said.startswith("KivoException: ")
                                             and said.endswith("Too many open files")))
             or any(d in log for d in DIED)}
    assert not wrong, wrong
    # None left: the first call that needs one, making the SDK's runtimes, says so.
    assert outcomes[0][0].startswith("KivoException: ") and "Too many open files" in outcomes[0][0]
    assert outcomes[rows[-1]][0] == "connected", outcomes[rows[-1]]
