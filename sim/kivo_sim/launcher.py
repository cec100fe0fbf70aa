"""Starts the simulated device as a child process and drives its control lines.

    from kivo_sim.launcher import SimProcess
    with SimProcess(kind="glove") as sim:
        print(sim.address)                  # "127.0.0.1:41234"
        sim.cmd(cmd="heartbeat", silent=True)

The child ends when close() runs or this process goes away (its stdin closes).
"""

from __future__ import annotations

import json
import os
import subprocess
import threading
from pathlib import Path

SIMDEVICE = Path(__file__).resolve().parents[1] / "simdevice.py"
PYTHON = "/usr/bin/python3"


def read_capture(path: Path) -> list[dict]:
    """The frame log's entries so far."""
    if not path.exists():
        return []
    # The device may be mid-write: only lines that already end in a newline are whole.
    complete = path.read_text().split("\n")[:-1]
    return [json.loads(x) for x in complete if x.strip()]


def device_env() -> dict[str, str]:
    """This process's environment less a sanitizer runtime preloaded for it (the Python
    suite under AddressSanitizer): the device is Python alone and loads no library of
    ours, so the runtime would find nothing there and only slow it several times."""
    env = dict(os.environ)
    preload = [lib for lib in env.get("LD_PRELOAD", "").split(":") if lib]
    kept = [lib for lib in preload if "libclang_rt." not in os.path.basename(lib)]
    if kept != preload:
        env.pop("PYTHONMALLOC", None)
        if kept:
            env["LD_PRELOAD"] = ":".join(kept)
        else:
            del env["LD_PRELOAD"]
    return env


class SimProcess:
    def __init__(self, kind: str | None = "glove", udp: str | None = "127.0.0.1:0", pty: bool = False,
                 fixture: str | Path | None = None, log: str | Path | None = None,
                 extra: tuple | list = (), python: str = PYTHON) -> None:
        args = [python, str(SIMDEVICE)]
        if udp:
            args += ["--udp", udp]
        if pty:
            args.append("--pty")
        if kind:
            args += ["--kind", kind]
        if fixture:
            args += ["--fixture", str(fixture)]
        if log:
            args += ["--log", str(log)]
        args += [str(a) for a in extra]
        self.log = Path(log) if log else None
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=device_env())
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read()
            self.proc.wait()
            raise RuntimeError(f"simulated device did not start: {err.strip()}")
        self.ready: dict = json.loads(line)

    @property
    def udp_port(self) -> int | None:
        return self.ready.get("udp_port")

    @property
    def address(self) -> str:
        host = self.ready.get("udp_host", "127.0.0.1")
        return f"{'127.0.0.1' if host == '0.0.0.0' else host}:{self.udp_port}"

    @property
    def pty(self) -> str | None:
        return self.ready.get("pty")

    def cmd(self, **command) -> dict:
        """Runs one control command; raises RuntimeError when the device refuses it."""
        with self._lock:
            self.proc.stdin.write(json.dumps(command) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("simulated device has ended")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error", "refused"))
        return reply

    def capture(self) -> list[dict]:
        return read_capture(self.log) if self.log is not None else []

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()

    def __enter__(self) -> "SimProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
