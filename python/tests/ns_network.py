"""Run inside a fresh network namespace by test_network_ns.py: starts the
simulated network device (zdev) with a JSON parameter, a JSON topic and a
byte vector in the little-endian byte form, connects it by serial number over the network and
prints what came of it as JSON.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import kivo_sdk as k

ZDEV = Path(k.__file__).resolve().parents[1] / "client" / "zenoh" / "tests" / "zdev"
SUMMARY = json.dumps({
    "serial_number": "NET.1", "device_id": 1,
    "resources": [
        {"path": "cfg", "schema_id": 1, "serde_format": "json", "can_get": True, "can_set": True},
        {"path": "events", "schema_id": 1, "serde_format": "JSON", "can_sub": True},
        {"path": "blob", "schema_id": 0x11, "encoding": "le_bytes", "can_get": True, "can_set": True},
    ]})

# A sanitized build's zdev carries its own sanitizer runtime; one preloaded
# for this interpreter would clash with it.
zdev_env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
dev = subprocess.Popen([str(ZDEV), "--key", "NET_1", "--scout"], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True, env=zdev_env)
assert dev.stdout.readline().startswith("ready ")


def cmd(line):
    dev.stdin.write(line + "\n")
    dev.stdin.flush()
    answer = dev.stdout.readline()
    assert answer.startswith("ok"), (line, answer)


for params in ("-", "kind=summary"):
    cmd(f"cap {params} json {SUMMARY}")
cmd("res cfg " + b'{"b":1,"a":[true,null]}'.hex())
cmd("res blob 010203")
cmd("token")

mgr = k.SdkManager.instance()
out = {}
d = mgr.connect(sn="NET.1", device_name="net")
out["cfg"] = d.get("cfg")
d.set("cfg", {"z": 1.5})
out["cfg_after"] = d.get("cfg")
out["blob"] = d.get("blob").hex()
d.set("blob", b"\x09\x08")  # the byte form: no length prefix
out["blob_after"] = d.get("blob").hex()
s = d.subscribe("events")
for _ in range(200):
    cmd("pub events " + b'{"n":7}'.hex())
    got = s.recv()
    if got is not None:
        out["event"] = got
        break
# On-demand time sync through the glove class, against the device's skewed clock.
glove = k.KivoGlove(mgr.get_device("net"))
cmd("skew 2500")
synced = glove.sync_time()
out["sync_within_tolerance"] = abs(synced.offset_us + 2500) <= synced.round_trip_us + 5000
cmd("knob @time_sync short")
try:
    glove.sync_time()
except k.KivoException as e:
    out["sync_short_reply"] = str(e)
mgr.disconnect_all()
try:
    glove.sync_time()
except k.KivoException as e:
    out["sync_disconnected"] = str(e)
dev.stdin.close()
dev.wait(timeout=10)
print(json.dumps(out))
