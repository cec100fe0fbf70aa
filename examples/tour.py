"""A tour of kivo_sdk: a glove's hand tracking live, a recording, a calibration and a
second hand following commands, against the simulated devices.

From the repository root, once scripts/demo has built the module into build/python
(scripts/demo runs it so, with its own arguments):

    PYTHONPATH=build/python /usr/bin/python3 examples/tour.py    # the simulated devices
    PYTHONPATH=build/python /usr/bin/python3 examples/tour.py --address 192.168.1.50:8080

Against a real glove the steps that need the simulators (the scripted calibration
routine, the second hand) say that they are skipped. An SDK error prints its text
and the program exits with status 1.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

import kivo_sdk
from kivo_sdk import ConnectOptions, JointCommand, KivoException, SdkManager, TopicRecorder

ROOT = Path(__file__).resolve().parents[1]
MCAP_CHECK = ROOT / "tools" / "mcap-check" / "check.mjs"

FINGERS = ("thumb", "index", "middle", "ring", "pinky")
LIVE_SECONDS = 5.0
RECORD_SECONDS = 3.0
RECORD_TOPICS = ("hand_joint_angles", "hand_skeleton", "imu_data/palm", "tactile")
DEMO_USER = "tour"
# The simulated glove's wearer: a hand 8 % larger than the SDK's default hand model,
# as a user's hand differs from it, so the calibration has something to find.
WEARER = "scale=1.08"
# The postures the calibration step judges the tracking in, before and after.
JUDGED = ("open", "fist", "pinch_index", "flat")
SWEEP_SECONDS = 3.0
INDEX_FLEX = 4  # the second hand's joints, finger by finger: thumb 0-3, index 4-7, ...


def step(title: str) -> None:
    print(f"\n== {title}", flush=True)


class Simulators:
    """The simulated devices, each started on first use as a child process."""

    def __init__(self, stack: ExitStack) -> None:
        sys.path.insert(0, str(ROOT / "sim"))
        from kivo_sim import tracking
        from kivo_sim.launcher import SimProcess

        self.tracking = tracking
        self._start = lambda kind, extra: stack.enter_context(SimProcess(kind=kind, extra=extra))
        self.devices: dict = {}

    def __getitem__(self, kind: str):
        if kind not in self.devices:
            extra = ["--hand", WEARER] if kind == "glove" else []
            self.devices[kind] = self._start(kind, extra)
            sim = self.devices[kind]
            print(f"simulated {kind} {sim.ready['serial']} listening on {sim.address}")
        return self.devices[kind]

    def tracking_errors(self, glove) -> dict:
        """Posture -> how far the glove's joint angles are from the simulated hand's."""
        sub = glove.subscribe("hand_joint_angles")
        try:
            return self.tracking.measure(self["glove"], sub, JUDGED, settle=50, window=10)
        finally:
            sub.close()


def bend(value) -> list:
    """How far each finger is bent, in degrees: its flexion joints added up (the
    thumb's mcp and ip; a finger's mcp_flex, pip and dip)."""
    thumb, *fingers = value.fingers
    return [math.degrees(thumb.angles[3] + thumb.angles[4])] + \
        [math.degrees(f.angles[0] + f.angles[2] + f.angles[3]) for f in fingers]


def latest(sub):
    """The newest queued value of a subscription, or None."""
    value = None
    while (item := sub.recv()) is not None:
        value = item
    return value


def live_view(glove, sims) -> None:
    step(f"live hand_joint_angles for {LIVE_SECONDS:.0f} s (flexion per finger, degrees)")
    sub = glove.subscribe("hand_joint_angles")
    print("   time  " + "".join(f"{f:>7}" for f in FINGERS) + ("   the hand" if sims else ""))
    frames, started, next_row = 0, time.monotonic(), 0.5
    while (now := time.monotonic() - started) < LIVE_SECONDS:
        value = sub.recv()
        if value is None:
            time.sleep(0.005)
            continue
        frames += 1
        if now >= next_row:
            next_row += 0.5
            row = f"  {now:4.1f} s " + "".join(f"{b:7.0f}" for b in bend(value))
            if sims:
                row += "   " + sims["glove"].cmd(cmd="hand")["posture"]
            print(row, flush=True)
    sub.close()
    print(f"{frames} frames in {LIVE_SECONDS:.0f} s")


async def record_for(glove, path: Path, seconds: float):
    """Records some of the glove's streams into an MCAP file; returns the summary."""
    recorder = TopicRecorder()
    subs = [glove.subscribe(topic) for topic in RECORD_TOPICS]
    for sub in subs:
        recorder.record(sub)
    handle = await recorder.start(str(path))
    alerts = []

    async def watch(stream):
        async for alert in stream:
            alerts.append(alert)

    # Quality alerts (late or dropped frames, channels out of step) while it records;
    # the stream ends with the recording.
    watching = asyncio.create_task(watch(handle.subscribe_alerts()))
    await asyncio.sleep(seconds)
    summary = await handle.stop()
    await asyncio.wait_for(watching, 10)
    for sub in subs:
        sub.close()
    return summary, alerts


def read_back(path: Path) -> None:
    """What an MCAP reader other than ours finds in the file."""
    node = shutil.which("node")
    if node is None or not (MCAP_CHECK.parent / "node_modules").is_dir():
        print("reading it back: skipped (needs node and tools/mcap-check, which scripts/setup "
              "installs)")
        return
    out = subprocess.run([node, str(MCAP_CHECK), str(path)], capture_output=True, text=True,
                         timeout=60, check=True)
    found = json.loads(out.stdout)
    counts = found["statistics"]["channelMessageCounts"]
    print(f"read back with @mcap/core: {len(found['channels'])} channels, "
          f"{len(found['messages'])} messages")
    for channel in found["channels"]:
        print(f"  {channel['topic']:<34} {channel['messageEncoding']:<6} "
              f"{counts[str(channel['id'])]:>4} messages")


def recording(glove) -> None:
    step(f"recording {', '.join(RECORD_TOPICS)} for {RECORD_SECONDS:.0f} s")
    with tempfile.TemporaryDirectory(prefix="kivo-tour-") as folder:
        path = Path(folder) / "tour.mcap"
        # TopicRecorder.start and the handle's verbs are awaitables: plain code runs them
        # in an event loop of its own.
        summary, alerts = asyncio.run(record_for(glove, path, RECORD_SECONDS))
        print(f"wrote {summary.total_frames} frames, {summary.file_size} bytes")
        for alert in alerts:
            print(f"quality alert: {alert.message}")
        read_back(path)


@contextmanager
def stderr_kept(into: Path):
    """Standard error of the whole process (C++ included) goes to a file meanwhile."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(into, "wb") as f:
        os.dup2(f.fileno(), 2)
    try:
        yield
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)


class Progress:
    """Prints one line per pose as the calibration reports its states."""

    WORDS = {"waiting_movement": "waiting for movement", "waiting_stable": "holding",
             "collecting": "collecting"}

    def __init__(self) -> None:
        self.pose = None
        self.state = None

    def __call__(self, event: dict) -> None:
        pose, state = event.get("step_name"), event.get("state")
        if pose != self.pose:
            self.pose = pose
            print(f"  {event['step_index'] + 1}/{event['step_total']} {pose:<20}", end="",
                  flush=True)
        if state == self.state:
            return
        self.state = state
        if state == "done":
            print(f" done ({event['frames_collected']} frames)", flush=True)
        elif state in self.WORDS:
            print(f" {self.WORDS[state]}...", end="", flush=True)


def demo_user(manager) -> dict:
    for user in manager.list_users():
        if user["display_name"] == DEMO_USER:
            return user
    return manager.create_user(DEMO_USER, description="made by examples/tour.py")


def calibration(manager, glove, sims) -> None:
    step("calibration: the six poses, and how closely the joint angles follow the hand")
    if not sims:
        print("skipped: the scripted calibration routine is the simulator's; wearing a real "
              "glove, run glove.calibrate_blocking() yourself")
        return
    before = manager.current_user()
    user = demo_user(manager)
    manager.switch_user(user["user_id"])
    print(f"SDK user '{user['display_name']}' ({user['user_id']})")
    try:
        shape = sims["glove"].cmd(cmd="hand")["shape"]
        print(f"the simulated wearer's hand: {shape['scale']:.2f} times the size of the SDK's "
              "default hand model")
        print(f"judging the joint angles in {', '.join(JUDGED)}, then calibrating")
        tracked = {"before": sims.tracking_errors(glove)}
        sims["glove"].cmd(cmd="hand", routine="calibration")
        with tempfile.TemporaryDirectory(prefix="kivo-tour-") as folder:
            log = Path(folder) / "stderr.txt"
            # The calibration library reports its progress on standard error: kept
            # aside, so that only its warnings and errors reach the console.
            with stderr_kept(log):
                summary = glove.calibrate_blocking(timeout_s=300, on_feedback=Progress())
            for line in log.read_text(errors="replace").splitlines():
                if " WARN " in line or " ERROR " in line:
                    print(line, file=sys.stderr)
            tracked["after"] = sims.tracking_errors(glove)
            print("joint angles against the simulated hand's (RMS over the 21 angles, degrees):")
            print(f"  {'posture':<12} {'before':>7} {'after':>7}")
            for posture in JUDGED:
                print(f"  {posture:<12} {tracked['before'][posture].rms:7.1f} "
                      f"{tracked['after'][posture].rms:7.1f}")
            model = Path(summary["calibrated_urdf"])
            print(f"hand model ({summary['hand_side']}): {model} ({model.stat().st_size} bytes, "
                  f"{sum(summary['frames_per_pose'].values())} frames over "
                  f"{summary['poses_collected']} poses)")
            bundle = manager.export_user_data(user["user_id"], str(Path(folder) / "tour.zip"))
            parts = ", ".join(f"{c['name']} {c['state']}" for c in bundle["components"])
            print(f"exported the user's data: {parts}")
    finally:
        sims["glove"].cmd(cmd="hand", routine="demo")
        manager.switch_user(before["user_id"])


def second_hand(manager, sims) -> None:
    step("second hand: the index finger follows a command sweep")
    if not sims:
        print("skipped: runs against the simulated second hand")
        return
    sim = sims["hand2"]
    hand = manager.connect(address=sim.address, device_name="hand2",
                           options=ConnectOptions(enable_bridge=False))
    print(f"connected {hand.device_name}: serial number {hand.serial_number}")
    states = hand.joint_states().subscribe()
    commands = hand.joint_command().publish()
    print("   time   target  position  (index flexion, radians)")
    started, next_row = time.monotonic(), 0.0
    while (now := time.monotonic() - started) < SWEEP_SECONDS + 0.6:
        target = 0.6 * (1.0 - math.cos(2.0 * math.pi * min(now, SWEEP_SECONDS) / SWEEP_SECONDS))
        joints = [0.0] * 20
        joints[INDEX_FLEX] = target
        commands.send([JointCommand(p, 0.0, 0.0) for p in joints])
        if now >= next_row and (value := latest(states)) is not None:
            next_row += 0.3
            print(f"  {now:4.1f} s  {target:6.2f}  {value.joints[INDEX_FLEX].position:8.2f}",
                  flush=True)
        time.sleep(0.02)
    states.close()
    manager.disconnect("hand2")


def run(address: str | None, stack: ExitStack) -> None:
    kivo_sdk.set_log_level("warn")
    print(f"kivo_sdk {kivo_sdk.__version__}")
    sims = None if address else Simulators(stack)
    manager = SdkManager.instance()
    step("connect the glove")
    if sims:
        address = sims["glove"].address
    glove = manager.connect(address=address, device_name="glove",
                            options=ConnectOptions(enable_bridge=False))
    print(f"connected {glove.device_name}: serial number {glove.serial_number}, "
          f"{glove.get('hand_side')} hand")
    live_view(glove, sims)
    recording(glove)
    calibration(manager, glove, sims)
    second_hand(manager, sims)
    manager.disconnect_all()
    step("done")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", metavar="HOST:PORT",
                        help="a glove's address (default: start the simulated devices)")
    args = parser.parse_args()
    with ExitStack() as stack:
        try:
            run(args.address, stack)
        except KivoException as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            print("interrupted", file=sys.stderr)
            return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
