"""The quickstart example runs against the simulated glove and prints every step."""

import os
import re
import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_against_the_simulated_glove(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), KIVO_TELEMETRY_DISABLE="1")
    done = subprocess.run([sys.executable, str(QUICKSTART)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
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
