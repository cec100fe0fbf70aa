#!/usr/bin/env python3
"""Calibration against hands whose truth is known: the joint-angle error of the
glove's hand tracking with the default hand model and with the calibrated one.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_calibration.py [hand ...]

For each simulated wearer (sim/simdevice.py --hand; by default the average
hand, one scaled 0.9 and one 1.1, one whose thumb base sits 5 mm off, and the
average left hand in a left glove) it
connects the simulated glove over loopback UDP, judges `hand_joint_angles`
against the hand's angles in every posture of kivo_sim.tracking (the default
model: the baseline), calibrates with the simulator's calibration routine for
a new SDK user, and judges again. Each row prints the RMS error over the 21
angles and the worst thumb angle (degrees) before and after, the ratio of the
RMS errors, and the rows that miss the goals of the calibration: the average
hand no worse by more than 0.5 deg RMS and 1 deg thumb (3 deg where the default
is under 2 deg); any other hand below its default in every posture and under
3 deg RMS in open, flat and the pinches.
"""
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim import tracking  # noqa: E402
from kivo_sim.launcher import SimProcess  # noqa: E402
from pybench import quiet_home  # noqa: E402

# label -> (the wearer's shape, the glove's side)
HANDS = {"average": ("", "right"), "scaled 0.9": ("scale=0.9", "right"),
         "scaled 1.1": ("scale=1.1", "right"), "thumb base +5 mm": ("thumb_base=3:0:4", "right"),
         "average, left glove": ("", "left")}
CLOSE_POSTURES = ("open", "flat", "pinch_index", "pinch_middle", "pinch_pinky")


def misses(average: bool, before, after) -> list:
    """The goals a posture misses."""
    out = []
    if average:
        if after.rms > before.rms + 0.5:
            out.append("rms +%.1f" % (after.rms - before.rms))
        allowed = 3.0 if before.worst_thumb < 2.0 else before.worst_thumb + 1.0
        if after.worst_thumb > allowed:
            out.append("thumb %.1f > %.1f" % (after.worst_thumb, allowed))
    else:
        if after.rms >= before.rms:
            out.append("not below default")
        if before.posture in CLOSE_POSTURES and after.rms >= 3.0:
            out.append("rms >= 3")
    return out


def run_hand(k, label: str, shape: str, side: str, index: int) -> list:
    mgr = k.SdkManager.instance()
    extra = ["--hand", shape] if shape else []
    if side == "left":
        extra += ["--set", '{"cmd": "resource", "path": "hand_side", "hex": "046c656674"}']
    with SimProcess(kind="glove", extra=extra) as sim:
        glove = mgr.connect(address=sim.address, device_name=f"bench{index}",
                            options=k.ConnectOptions(enable_bridge=False, timeout_ms=10_000))
        before_user = mgr.current_user()
        try:
            sub = glove.subscribe("hand_joint_angles")
            before = tracking.measure(sim, sub)
            sub.close()
            user = mgr.create_user(f"bench{index}")
            mgr.switch_user(user["user_id"])
            sim.cmd(cmd="hand", routine="calibration")
            started = time.monotonic()
            summary = glove.calibrate_blocking(timeout_s=300)
            took = time.monotonic() - started
            sub = glove.subscribe("hand_joint_angles")
            after = tracking.measure(sim, sub)
            sub.close()
        finally:
            mgr.switch_user(before_user["user_id"])
            mgr.disconnect_all()
    frames = sum(summary["frames_per_pose"].values())
    print(f"\n{label} ({shape or 'the default model'}): calibrated in {took:.1f} s "
          f"from {frames} frames")
    print(f"  {'posture':<13} {'rms default':>11} {'calibrated':>10} {'ratio':>6}   "
          f"{'worst thumb':>11}   goals")
    rows = []
    for posture, b in before.items():
        a = after[posture]
        missed = misses(not shape, b, a)
        rows.append((label, posture, missed))
        print(f"  {posture:<13} {b.rms:11.2f} {a.rms:10.2f} {a.rms / b.rms:6.2f}   "
              f"{b.worst_thumb:5.1f} ->{a.worst_thumb:5.1f}   {', '.join(missed) or 'met'}")
    return rows


def main() -> int:
    wanted = sys.argv[1:] or list(HANDS)
    unknown = [h for h in wanted if h not in HANDS]
    if unknown:
        print(f"unknown hand(s) {unknown}; known: {list(HANDS)}", file=sys.stderr)
        return 2
    with quiet_home():
        import kivo_sdk as k
        rows = []
        for i, label in enumerate(wanted):
            rows += run_hand(k, label, *HANDS[label], i)
    missed = [r for r in rows if r[2]]
    print(f"\n{len(rows) - len(missed)} of {len(rows)} postures meet the goals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
