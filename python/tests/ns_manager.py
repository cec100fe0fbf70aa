"""Run inside a fresh network namespace by test_scan_ns.py: starts simulated devices
answering broadcast DISCOVER on port 50000, runs one SdkManager call and prints
what came of it as JSON.

    ns_manager.py scan|auto_connect DISCOVER-KNOBS...   (one device per JSON object)
"""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SIM = ROOT / "sim" / "simdevice.py"
sys.path.insert(0, str(ROOT / "sim"))
from kivo_sim.launcher import device_env  # noqa: E402

sims = []
for knobs in sys.argv[2:]:
    p = subprocess.Popen([sys.executable, str(SIM), "--udp", "0.0.0.0:0", "--broadcast",
                          "0.0.0.0:50000", "--kind", "glove",
                          "--set", json.dumps({"cmd": "discover", **json.loads(knobs)})],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=device_env())
    json.loads(p.stdout.readline())
    sims.append(p)

import kivo_sdk as k  # noqa: E402

mgr = k.SdkManager.instance()
out = {}
try:
    if sys.argv[1] == "scan":
        out["found"] = sorted(
            [{"sn": d.sn, "address": d.address, "ip": d.ip, "port": d.port,
              "transport": int(d.transport_type), "type": int(d.device_type)} for d in mgr.scan()],
            key=lambda d: d["sn"])
    else:
        dev = mgr.auto_connect("left_hand")
        out["class"] = type(dev).__name__
        out["sn"] = dev.serial_number
except k.KivoException as e:
    out["error"] = str(e)
out["connected"] = [name for name, _ in mgr.get_connected_devices()]
mgr.disconnect_all()
for p in sims:
    p.stdin.close()
    p.wait(timeout=30)  # hang guard
print(json.dumps(out))
