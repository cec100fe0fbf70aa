#!/usr/bin/env python3
"""Recording six 100 Hz IMU streams and a 50 Hz tactile stream from Python.

    PYTHONPATH=build/python bench/python_recording.py [seconds]

Starts the simulated glove on loopback UDP (its six IMU streams at 100 Hz,
plus a 50 Hz tactile stream), records them through `TopicRecorder` for
`seconds` (default 10) and reads the file with the independent MCAP reader
(tools/mcap-check). Frames never enter Python: the recorder subscribes in C++.

Printed, each beside a baseline measured in the same run:
- frames recorded per channel beside the frames the device sent over the
  recorded span (from the frames' header sequence numbers), the dropped
  frames (0 expected) and the ratio;
- the latency of `await handle.stop()` beside the round trip of
  `await handle.pause()` on a second recording (a command the encoder only
  queues), and the ratio.
"""
import asyncio
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import SimProcess  # noqa: E402

import kivo_sdk as k  # noqa: E402

MCAP_CHECK = ROOT / "tools" / "mcap-check" / "check.mjs"
IMU = ["palm", "thumb", "index", "middle", "ring", "pinky"]


def glove_fixture(folder: Path) -> Path:
    doc = json.loads((ROOT / "sim" / "fixtures" / "glove.json").read_text())
    # The "emf" generator's frame (header and a list of f32) is a TactileFrame.
    doc["node_types"][0]["resources"].append(
        {"resource_id": 40, "path": "tactile", "access": "sub", "schema_id": 0x0100,
         "stream": {"gen": "emf", "period_ms": 20, "size": 744}})
    path = folder / "glove.json"
    path.write_text(json.dumps(doc))
    return path


def channel_frames(path: Path) -> dict:
    """Per channel: (frames recorded, frames sent over the recorded span)."""
    out = subprocess.run(["node", str(MCAP_CHECK), str(path), "--data"], check=True,
                         capture_output=True, text=True)
    found = json.loads(out.stdout)
    topics = {c["id"]: c["topic"] for c in found["channels"]}
    seqs: dict = {t: [] for t in topics.values()}
    for m in found["messages"]:
        seqs[topics[m["channelId"]]].append(json.loads(m["data"])["header"]["seq"])
    return {t: (len(set(s)), max(s) - min(s) + 1 if s else 0) for t, s in seqs.items()}


async def record(dev, seconds: float, folder: Path):
    rec = k.TopicRecorder()
    for finger in IMU:
        rec.record(dev.subscribe(f"imu_raw/{finger}"))
    rec.record(dev.subscribe("tactile"))
    out = folder / "bench.mcap"
    handle = await rec.start(str(out))
    await asyncio.sleep(seconds)
    t0 = time.perf_counter()
    summary = await handle.stop()
    stop_s = time.perf_counter() - t0

    # Baseline: pause round trips on a second recording of one stream.
    side = k.TopicRecorder()
    side.record(dev.subscribe("imu_raw/palm"))
    h2 = await side.start(str(folder / "side.mcap"))
    rounds = []
    for _ in range(20):
        t0 = time.perf_counter()
        await h2.pause()
        rounds.append(time.perf_counter() - t0)
        await h2.resume()
    await h2.stop()
    return out, summary, stop_s, statistics.median(rounds)


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    with tempfile.TemporaryDirectory(prefix="kivo_bench_rec_") as tmp:
        folder = Path(tmp)
        mgr = k.SdkManager.instance()
        with SimProcess(kind=None, fixture=glove_fixture(folder)) as sim:
            dev = mgr.connect(address=sim.address, device_name="bench",
                              options=k.ConnectOptions(enable_bridge=False))
            try:
                out, summary, stop_s, pause_s = asyncio.run(record(dev, seconds, folder))
            finally:
                mgr.disconnect_all()
        frames = channel_frames(out)

    print(f"recorded {seconds:.1f} s, {summary.total_frames} frames, {summary.file_size} bytes")
    print(f"{'channel':34} {'sent':>7} {'recorded':>9} {'dropped':>8} {'ratio':>7}")
    total_sent = total_rec = 0
    for topic, (recorded, sent) in sorted(frames.items()):
        total_sent += sent
        total_rec += recorded
        ratio = recorded / sent if sent else 0.0
        print(f"{topic:34} {sent:7} {recorded:9} {sent - recorded:8} {ratio:7.4f}")
    ratio = total_rec / total_sent if total_sent else 0.0
    print(f"{'all':34} {total_sent:7} {total_rec:9} {total_sent - total_rec:8} {ratio:7.4f}")
    print(f"{'latency':34} {'baseline':>9} {'measured':>9} {'ratio':>7}")
    print(f"{'stop() vs pause() round trip (ms)':34} {pause_s * 1e3:9.3f} {stop_s * 1e3:9.3f} "
          f"{stop_s / pause_s:7.1f}")
    return 0 if total_sent == total_rec else 1


if __name__ == "__main__":
    sys.exit(main())
