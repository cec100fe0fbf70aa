"""Device-log symbol files downloaded from a loopback firmware web service, by
programs of their own that end while a download is still in flight."""

import json
import os
import select
import subprocess
import sys
from pathlib import Path

import pytest
from sim_devices import REQUEST_TIMEOUT_MS, device_env, sims  # noqa: F401
from waiting import eventually

ROOT = Path(__file__).resolve().parents[2]
SERVER = ROOT / "sdk" / "log" / "tests" / "firmware_api_fixture.py"
# The simulated glove's firmware: its serial's first four characters and its version.
TYPE, VERSION = "KG1K", "1.2.3"

# Connects the glove at argv[1] and stays until its standard input ends; the
# device's log stream starts the symbol-file download as it connects.
PROGRAM = f"""
import sys
import kivo_sdk as k

k.SdkManager.instance().connect(
    address=sys.argv[1], device_name="glove",
    options=k.ConnectOptions(timeout_ms={REQUEST_TIMEOUT_MS}, enable_bridge=False))
print("connected", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def slow_server(tmp_path):
    """A firmware web service that lists the glove's firmware with a symbol
    file and holds every download of it for as long as it runs."""
    script = tmp_path / "server.json"
    script.write_text(json.dumps({
        f"/v1/firmwares?sn={TYPE}": {"body": json.dumps(
            {"data": [{"version": VERSION, "id": "fw-1", "has_elf": True}]})},
        "/v1/firmwares/fw-1/elf": {"body": "never sent", "hold": True},
    }))
    server = subprocess.Popen([sys.executable, str(SERVER), str(script)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=device_env())
    port = server.stdout.readline().strip()
    yield f"http://127.0.0.1:{port}"
    server.stdin.close()
    server.wait(timeout=30)


def start(address, base_url):
    env = dict(os.environ, KIVO_FIRMWARE_API_BASE=base_url)
    program = subprocess.Popen([sys.executable, "-c", PROGRAM, address], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    assert program.stdout.readline() == b"connected\n", program.communicate()[1]
    return program


def wait_for_log(program, text):
    """Reads the program's standard error until `text` shows."""
    seen = bytearray()
    fd = program.stderr.fileno()

    def probe():
        if select.select([fd], [], [], 0.1)[0]:
            seen.extend(os.read(fd, 65536))
        return text.encode() in seen

    eventually(probe, lambda: f"{text!r} on standard error, which has {bytes(seen)!r}")


def end(program, how):
    """Kills the program, or closes its input so that its main thread returns."""
    if how == "killed":
        program.kill()
    program.communicate(timeout=60)


def cache_entries():
    folder = Path(os.environ["HOME"]) / ".kivo" / "elf" / TYPE
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def downloading(glove, base_url):
    """A program whose download has made its temporary file."""
    before = cache_entries()
    program = start(glove.address, base_url)
    eventually(lambda: set(cache_entries()) - set(before), "the download's temporary file")
    return program


# The next start does no download of its own; its device log says so once it
# has looked at the cache.
NEXT_START_SAID = "No firmware web address set"


@pytest.mark.parametrize("how", ["returns", "killed"])
def test_a_download_cut_by_the_programs_end_leaves_no_file_after_the_next_start(
        sims, slow_server, how):  # noqa: F811
    glove = sims("glove")
    end(downloading(glove, slow_server), how)
    program = start(glove.address, "")
    wait_for_log(program, NEXT_START_SAID)
    end(program, "returns")
    assert program.returncode == 0
    assert cache_entries() == []


def test_a_live_programs_download_is_left_to_it(sims, slow_server):  # noqa: F811
    glove = sims("glove")
    live = downloading(glove, slow_server)
    held = cache_entries()
    other = start(glove.address, "")
    wait_for_log(other, NEXT_START_SAID)
    assert cache_entries() == held
    for program in (other, live):
        end(program, "killed")
