"""Ways to set knobs: command line, stdin lines and the control socket."""

import json
import signal
import socket
import subprocess
import sys

import pytest
from conftest import HELLO_PAYLOAD as HELLO
from conftest import SIM
from kivo_sim.launcher import SimProcess, device_env


def test_knobs_from_the_command_line(start):
    sim = start("--udp", "127.0.0.1:0", "--pty", "--set", '{"cmd":"hello","version":16}',
                "--set", '{"cmd":"junk","hex":"00"}')
    assert sim.ask(0x02, HELLO)["payload"][:3] == b"\x00\x00\x10"


def test_refused_knob_on_the_command_line_stops_the_start(tmp_path):
    with pytest.raises(RuntimeError, match="unknown command 'nope'"):
        SimProcess(extra=["--set", '{"cmd":"nope"}'])


@pytest.mark.parametrize(
    "command, reply",
    [
        ({"cmd": "ping", "id": 5}, {"ok": True, "id": 5}),
        ({"cmd": "resource", "path": "missing"}, {"ok": False, "error": "KeyError: 'no such resource'"}),
        ({"cmd": "junk", "hex": "00"}, {"ok": False, "error": "KeyError: 'no pty'"}),
        ({"cmd": "status", "type": "0x20", "status": 4, "id": "a"}, {"ok": True, "id": "a"}),
    ],
)
def test_control_socket(start, command, reply):
    sim = start("--udp", "127.0.0.1:0", "--control", "127.0.0.1:0")
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.settimeout(5)
    c.sendto(json.dumps(command).encode(), ("127.0.0.1", sim.ready["control_port"]))
    assert json.loads(c.recv(65536)) == reply
    c.close()


def test_stdin_reports_bad_lines_and_goes_on(sim):
    sim.proc.stdin.write("not json\n")
    sim.proc.stdin.flush()
    assert json.loads(sim.proc.stdout.readline())["ok"] is False
    assert sim.cmd(cmd="ping") == {"ok": True}


def test_raw_datagram_goes_to_the_last_sender(sim):
    with pytest.raises(RuntimeError, match="no peer yet"):
        sim.cmd(cmd="raw", hex="00", link="udp")
    sim.sync()
    sim.cmd(cmd="raw", hex="4b10ffff", link="udp")
    assert sim.sock.recv(64) == b"\x4b\x10\xff\xff"


def ping(port: int) -> dict:
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.settimeout(5)
    c.sendto(b'{"cmd":"ping"}', ("127.0.0.1", port))
    try:
        return json.loads(c.recv(65536))
    finally:
        c.close()


@pytest.mark.parametrize(
    "stdin, extra, ends",
    [
        ("pipe", (), True),  # the parent went away
        ("pipe", ("--keep-running",), False),
        ("devnull", (), False),  # as a script's background job starts it
    ],
)
def test_what_the_end_of_stdin_does(stdin, extra, ends):
    proc = subprocess.Popen(
        [sys.executable, str(SIM), "--udp", "127.0.0.1:0", "--control", "127.0.0.1:0", *extra],
        stdin=subprocess.PIPE if stdin == "pipe" else subprocess.DEVNULL,
        stdout=subprocess.PIPE, text=True, env=device_env())
    try:
        port = json.loads(proc.stdout.readline())["control_port"]
        if stdin == "pipe":
            proc.stdin.close()
        if ends:
            assert proc.wait(timeout=10) == 0
            return
        # The closed pipe is ready before the datagram is sent, so it has been
        # handled by the time the first ping is answered; the second shows the
        # device still running after it.
        assert ping(port) == {"ok": True}
        assert ping(port) == {"ok": True}
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
