"""The quickstart example, run by its usage lines as written, against the simulated
glove: the one it starts itself, and one given by --address; it prints every step."""

import re
import sys
from contextlib import ExitStack
from pathlib import Path

import pytest

from test_readme import repository_root, run_as_written, usage_lines

ROOT = Path(__file__).resolve().parents[2]
QUICKSTART = ROOT / "examples" / "quickstart.py"
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402

ADDRESS = "192.168.1.50:8080"  # the usage line's stand-in for a real device's


@pytest.mark.parametrize("usage", [0, 1], ids=["own simulator", "--address"])
def test_quickstart_against_the_simulated_glove(tmp_path, usage):
    lines = usage_lines(QUICKSTART)
    assert len(lines) == 2 and [ADDRESS in line for line in lines] == [False, True], lines
    line = lines[usage]
    with ExitStack() as stack:
        if usage == 1:
            line = line.replace(ADDRESS, stack.enter_context(SimProcess(kind="glove")).address)
        done = run_as_written(line, repository_root(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    started = re.search(r"^simulated glove KG1K-SIM-0001 listening on ", out, re.M)
    assert bool(started) == (usage == 0), out
    for line in ("connected glove: serial number KG1K-SIM-0001",
                 "sample_rate_hz = 100",
                 "led_brightness = 0.5",
                 "set sample_rate_hz to 200; reads back 200",
                 "subscribed to imu_data/palm (ImuData)",
                 "disconnected"):
        assert line in out.splitlines(), out
    assert re.search(r"^imu_data/palm: [1-9]\d* frames/s$", out, re.M), out
    assert re.search(r"^one imu_data/palm value: ImuData\(", out, re.M), out
    # The value's fields, not only its repr's list lengths: the simulated hand's palm
    # at rest reads about g, and the filter has given it an orientation.
    number = r"(-?\d+\.\d+)"
    q = re.search(rf"^  orientation \(x, y, z, w\): {' '.join([number] * 4)}$", out, re.M)
    assert q and abs(sum(float(c) ** 2 for c in q.groups()) - 1) < 0.01, out
    a = re.search(rf"^  linear_acceleration \(m/s\^2\): {' '.join([number] * 3)}$", out, re.M)
    assert a and 8 < sum(float(c) ** 2 for c in a.groups()) ** 0.5 < 12, out
    assert re.search(rf"^  angular_velocity \(rad/s\): {' '.join([number] * 3)}$", out, re.M), out
