"""The demo's tour (examples/tour.py, what scripts/demo runs), run by its first usage
line as written, against the simulated devices: every step shows what the README says
it shows, with a clean console."""

import re
from pathlib import Path

import pytest

from test_readme import repository_root, run_as_written, usage_lines

TOUR = Path(__file__).resolve().parents[2] / "examples" / "tour.py"
SN = "KG1K-SIM-0001"


@pytest.mark.long
def test_the_tour_shows_every_step(tmp_path):
    done = run_as_written(usage_lines(TOUR)[0], repository_root(tmp_path), timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    lines = out.splitlines()
    assert f"connected glove: serial number {SN}, right hand" in lines, out

    # The live view: rows of five bends, the fist among them.
    rows = [line for line in lines if re.match(r"^ +\d+\.\d s( +-?\d+){5}   \w", line)]
    assert len(rows) >= 8, out
    # The posture is the simulator's at the row's print, the bends the next value taken
    # from the queue: on a loaded machine the values run late, and the fist may show in
    # a row of the posture after it. The fist is the one posture that bends all four
    # fingers.
    assert any(row.endswith("holding fist") for row in rows), out
    assert any(all(int(b) > 150 for b in row.split()[3:7]) for row in rows), out

    # The recording, read back by the independent reader.
    assert "read back with @mcap/core: 4 channels, " in out, out
    for topic in ("hand_joint_angles", "hand_skeleton", "imu_data/palm", "tactile"):
        assert re.search(rf"^  /{SN}/{re.escape(topic)} +json +[1-9]\d* messages$", out, re.M), out

    # The calibration: six poses done in the host's order, the joint angles' error
    # against the simulated hand before and after (closer after: the wearer's hand is
    # larger than the default model), the model, the export.
    done_poses = re.findall(r"^  (\d)/6 (\w+) .* done \((\d+) frames\)$", out, re.M)
    assert [(i, p) for i, p, _ in done_poses] == [
        ("1", "pinch_index"), ("2", "pinch_middle"), ("3", "pinch_ring"), ("4", "pinch_pinky"),
        ("5", "four_finger_bend_90"), ("6", "flat_open")], out
    errors = {p: (float(b), float(a)) for p, b, a in re.findall(
        r"^  (\w+) +(\d+\.\d) +(\d+\.\d)$", out, re.M)}
    assert list(errors) == ["open", "fist", "pinch_index", "flat"], out
    assert all(errors[p][1] < errors[p][0] for p in ("open", "fist", "pinch_index")), out
    model = re.search(r"^hand model \(right\): (\S+right_hand\.urdf) ", out, re.M)
    assert model and Path(model.group(1)).is_file(), out
    assert "exported the user's data: hand_model.left missing, hand_model.right present" in lines

    # The second hand: the index follows the sweep up and back.
    sweep = [tuple(map(float, m)) for m in re.findall(
        r"^ +(\d+\.\d) s +(\d+\.\d\d) +(-?\d+\.\d\d)$", out, re.M)]
    assert len(sweep) >= 8, out
    assert max(p for _, _, p in sweep) > 0.9 and sweep[-1][2] < 0.2, out

    assert lines[-1] == "== done"
    # Warnings or errors would be the only thing on standard error, which the tour keeps
    # clean; the privacy notice is printed once per home.
    assert "WARN" not in done.stderr and "ERROR" not in done.stderr, done.stderr
