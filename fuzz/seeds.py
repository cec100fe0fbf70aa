#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ from the tests' own vectors.

Run from the repository root after a build (it reads the generated type
table of build/): python3 fuzz/seeds.py [BUILD_DIR]
"""
import gzip
import hashlib
import os
import pathlib
import re
import struct
import sys

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build")
sys.path.insert(0, str(root / "sim"))
from kivo_sim import wire  # noqa: E402

out = root / "fuzz" / "corpus"


def put(target, data):
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def frame(msg_type, payload=b"", seq=1):
    return wire.Frame(msg_type=msg_type, payload=payload, session_id=7, seq=seq).encode()


# Frames, whole and streamed (first byte: read size).
frames = [frame(0x20, b"\x05\x01\x03"), frame(0x21, bytes(range(40)), 2), frame(0x51, b"", 3),
          frame(0x11, b"\x00" * 300, 4)]
for f in frames:
    put("frame", f)
put("frame_stream", b"\x10" + b"".join(frames))
put("frame_stream", b"\x03" + frames[0][:12] + b"\x4b\x10" + frames[1] + frames[2])

# Fragments: length-prefixed payloads of varint headers and data.
def fragment(stream_id, ts, total, offset, index, count, data):
    head = b"".join(wire.varint(v) for v in (stream_id, ts, total, offset, index, count))
    body = head + data
    return bytes([len(body)]) + body
put("fragments", fragment(3, 1000, 8, 0, 0, 2, b"abcd") + fragment(3, 1000, 8, 4, 1, 2, b"efgh"))
put("fragments", fragment(9, 5, 3, 0, 0, 1, b"xyz"))

# Typed payloads: type index, format (0 postcard, 1 JSON), payload.
ids = re.findall(r"type_id::(k\w+),",
                 re.search(r"ALL_SCHEMA_TYPE_IDS\{\{(.*?)\}\}",
                           (build / "generated/core/schema/type_ids.hpp").read_text(), re.S).group(1))
traits = (build / "generated/core/schema/visit_type_id.hpp").read_text()
index = {}
for m in re.finditer(r"id = type_id::(k\w+);\s*static constexpr std::string_view name = \"([^\"]+)\"",
                     traits):
    index[m.group(2)] = ids.index(m.group(1))
for line in (root / "core/tests/data/payload_vectors.txt").read_text().splitlines():
    if line.startswith("#") or "|" not in line:
        continue
    cols = [c.strip() for c in line.split("|")]
    kind, name, hex_text, json_text = cols[0], cols[1], cols[2], cols[3]
    if name not in index or index[name] > 255:
        continue
    if hex_text:
        put("typed_payload", bytes([index[name], 0]) + bytes.fromhex(hex_text))
    if json_text:
        put("typed_payload", bytes([index[name], 1]) + json_text.encode())

# Zenoh messages from the codec tests.
for hex_text in ["81 09 31 01 02 03 04 85 27 01", "a1 09 00 aa 04 de ad be ef 85 27 01",
                 "41 09 02 11 0a 00 08", "42 03 e8 07 04 de ad be ef", "62 03 05", "23 05", "04",
                 "25 00 1f 01 1a 01", "a5 00 31 05 1a 01", "e6 09 02 01 02 03", "01 09 0b 42",
                 "3e 05 1a", "79 06 09"]:
    put("zenoh_message", bytes.fromhex(hex_text))

# Key expressions: two texts split by a NUL.
for a, b in [("kivo/x/big", "kivo/*/big"), ("a/**/c", "a/b/$*c"), ("a/b", "**"), ("@a/b", "@a/*")]:
    put("keyexpr", f"{a}\0{b}".encode())

# Parameter files: type index, then TOML.
put("param_file", bytes([index.get("u32", 0)]) + b"rate_divider = 3\n[meta]\ndevice_sn = 'SN1'\n")
put("param_file", bytes([index.get("Vector3", 0)]) +
    b"v = { x = 1.0, y = 2.0, z = 3.0 }\nw = [1.0, 2.0, 3.0]\n# caf\xc3\xa9\n")
put("param_file", bytes([0]) + b"a = [\n  [1, 2],\n  [3],\n]\n[\"x]y\".'z']\ns = \"\"\"\n[\n\"\"\"\n")


# --- Replies of a device: first byte 0 DISCOVER body, 1 node-type page, 2 node page,
# 3 whole DISCOVER answer. Pages are the simulated glove's own.
from kivo_sim import fixture as sim_fixture  # noqa: E402

discover_body = (bytes.fromhex("00 00 01 05 01 02 03 00") + b"SN-0001" + bytes(9)
                 + bytes.fromhex("C0 A8 01 0A EE EE"))
put("device_reply", b"\x00" + discover_body)
glove = sim_fixture.load(root / "sim" / "fixtures" / "glove.json")
type_entries = []
for type_id, infos in glove.node_types:
    w = wire.Writer().u8(type_id).varint(len(infos))
    for i in infos:
        w.varint(i.resource_id).text(i.path).u8(i.access).varint(i.schema_id)
        w.varint(i.priority).u8(1 if i.internal else 0)
    type_entries.append(w.bytes())
node_entries = [wire.Writer().varint(n.node_id).u8(n.type_id).text(n.path).bytes()
                for n in glove.nodes]


def page(entries, total=1, index=0):
    return wire.varint(5) + bytes([total, index]) + wire.varint(len(entries)) + b"".join(entries)


for k in range(0, len(type_entries), 2):
    put("device_reply", b"\x01" + page(type_entries[k:k + 2]))
put("device_reply", b"\x02" + page(node_entries[:16]))
put("device_reply", b"\x03" + frame(0x01, discover_body[:-2], 0))

# --- Device log: first byte 0 a stream frame (u64 time, u16 length, rzCOBS data),
# 1 bare rzCOBS data; formats of the log tests' symbol table.
sys.path.insert(0, str(root / "sdk" / "log" / "tests"))
import make_defmt_elf  # noqa: E402


def rzcobs(data):
    out, p = bytearray(), 0
    while p < len(data):
        run = 0
        while p + run < len(data) and data[p + run] != 0 and run < 134:
            run += 1
        if run == 134:
            out += data[p:p + run] + b"\xff"
            p += run
        elif run >= 7:
            out += data[p:p + run] + bytes([0x80 | (run - 7)])
            p += run + 1
        else:
            mask = 0
            for j in range(7):
                if p + j >= len(data) or data[p + j] == 0:
                    mask |= 1 << j
                else:
                    out.append(data[p + j])
            out.append(mask)
            p += 7
    return bytes(out)


def defmt_text(s):
    return struct.pack("<I", len(s)) + s.encode()


log_frames = [
    struct.pack("<HBHIQI", 1, 200, 65535, 4000000000, 1 << 63, 7),
    struct.pack("<HBB", 2, 1, 0),
    struct.pack("<Hfd", 4, 1.5, -2.25),
    struct.pack("<HI", 5, 0x41) + defmt_text("str") + struct.pack("<H", 10),
    struct.pack("<HI", 6, 3) + b"\x01\x02\x03" + b"\x04\x05\x06" + struct.pack("<I", 2) + b"hi",
    struct.pack("<HBBHBBbI", 7, 0xAB, 0xCD, 0x12, 5, 8, -1, 1500000) + b"\x07",
    struct.pack("<HHhh", 8, 9, 1, 2) + struct.pack("<IHhh", 1, 9, 3, 4) + struct.pack("<H", 11)
    + b"\x05" + defmt_text("x"),
    struct.pack("<HBB", 12, 1, 2),
    struct.pack("<H", 15) + bytes(range(1, 33)),
]
for data in log_frames:
    encoded = rzcobs(data)
    put("device_log", b"\x00" + struct.pack("<QH", 123456, len(encoded)) + encoded)
    put("device_log", b"\x01" + encoded)

# --- Firmware symbol files: the log tests' ELF fixtures.
import tempfile  # noqa: E402

with tempfile.TemporaryDirectory() as d:
    argv, sys.argv = sys.argv, ["make_defmt_elf.py", d]
    make_defmt_elf.main()
    sys.argv = argv
    for name in sorted(os.listdir(d)):
        put("elf_symbols", pathlib.Path(d, name).read_bytes())

# --- Bundles: archives as the bundle tests build them, manifests, names and bags.
sys.path.insert(0, str(root / "sdk" / "user" / "tests"))
import io  # noqa: E402
import json  # noqa: E402
import zipfile  # noqa: E402

import bundle_fixtures  # noqa: E402

urdf_text = b"<robot name='left_hand'><link name='wrist'/></robot>\n"
manifest = {
    "kind": "kivo_user_data", "manifestVersion": 3, "createdAt": "2026-07-21T08:30:15.250+00:00",
    "owner": {"sdkUserId": "u_0123456789abcdef0123456789abcdef", "displayName": "Zo\u00eb",
              "isDefault": False},
    "user": {"handModels": {
        "left": {"state": "present", "path": "user/hand-models/left_hand.urdf",
                 "sha256": hashlib.sha256(urdf_text).hexdigest()},
        "right": {"state": "missing", "reason": "file_missing"}}},
    "devices": [{"deviceSn": "KG1A", "tactile": {
        "shape": [24, 31], "pixels": 744,
        "model": {"state": "missing", "reason": "incomplete_pair"},
        "params": {"sensitivity": 1.25},
        "runs": [{"state": "present", "name": "run_002", "sourceUserId": None}]},
        "bags": [{"path": "devices/KG1A/tactile-runs/run_002/step1_a.bag",
                  "sha256": "d" * 64, "frames": 7}]}],
}
manifest_text = json.dumps(manifest, indent=2).encode()
put("bundle_manifest", manifest_text)
legacy = dict(manifest, manifestVersion=2)
legacy.pop("user")
legacy["devices"] = [dict(manifest["devices"][0], ik={
    "activeProfile": "default", "customOverrideIgnored": True,
    "profiles": {"default": {"state": "present", "filename": "ik.json", "sha256": "e" * 64}}})]
put("bundle_manifest", json.dumps(legacy).encode())
put("bundle_manifest", b'["kivo_user_data",3,"2026-01-01T00:00:00+00:00",["",  "Default",true],'
                       b'null,[]]')

for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        # A fixed time, so that the seeds stay the same from run to run.
        for name, data in [("manifest.json", json.dumps(dict(manifest, devices=[]))),
                           ("user/", b""), ("user/hand-models/left_hand.urdf", urdf_text)]:
            z.writestr(zipfile.ZipInfo(name, date_time=(2026, 7, 21, 8, 30, 14)), data,
                       compress_type=method)
    put("bundle_zip", buf.getvalue())
put("bundle_zip", bundle_fixtures.raw_archive(
    [(b"manifest.json", 0, b"{}", b"{}", 0x800), (b"devices/../x", 0, b"y", b"y", 0)]))
put("bundle_zip", bundle_fixtures.full_zip64_archive(b"manifest.json", b"{}"))

for name in ["user/hand-models/left_hand.urdf", "./user//hand-models/./right_hand.urdf",
             "devices/KG1A/tactile-runs/run_002/step1_a.bag", "../x", "/abs", "a/../b",
             "run_002", "caf\u00e9", "a\\b"]:
    put("bundle_entry", b"\x00" + name.encode())


def bag(frames, schema="kivohand_nc"):
    return (bundle_fixtures.text(schema) + bundle_fixtures.text("glove") + bundle_fixtures.text("left")
            + bundle_fixtures.text("2025-01-01") + struct.pack("<IHH", frames, 24, 31)
            + struct.pack("<Q", frames) + struct.pack("<%dd" % frames, *([0.5] * frames))
            + struct.pack("<Q", frames * 20) + struct.pack("<%dd" % (frames * 20), *([0.25] * frames * 20))
            + struct.pack("<Q", frames * 744) + struct.pack("<%df" % (frames * 744), *([1.0] * frames * 744)))


put("bundle_entry", b"\x01" + bag(1))
put("bundle_entry", b"\x01" + bag(0))

# --- URDF hand models: the reader tests' documents, trees of each joint kind.
for text in [
    """<robot name="r">
  <link name="a"/><link name="b"/><link name="c"/>
  <joint name="j1" type="revolute"><parent link="a"/><child link="b"/>
    <origin xyz=" 1 2.5e-1\t-3 " rpy="0.1 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-1.5" upper="+1.5" effort="2" velocity="3"/></joint>
  <joint name="j2" type="fixed"><parent link="b"/><child link="c"/></joint>
</robot>""",
    """<?xml version='1.0' encoding='utf-8'?>
<robot name="left_hand"><link name="wrist"/><link name="emf_tx_base"/><link name="f1"/>
  <link name="f2"/>
  <joint name="emf_tx_base_fixed" type="fixed"><parent link="wrist"/><child link="emf_tx_base"/>
    <origin xyz="0.0069324460 0.0510058192 -0.0567050507" rpy="-0.2602 -0.1474 -0.0815"/></joint>
  <joint name="index_finger_mcp_flex" type="continuous"><parent link="wrist"/><child link="f1"/>
    <axis xyz="1 0 0"/></joint>
  <joint name="index_finger_pip" type="prismatic"><parent link="f1"/><child link="f2"/>
    <axis xyz="0 1 0"/><limit lower="-3.1415926536" upper="3.1415926536"/></joint>
</robot>""",
    """<robot><link name="a"/><link name="b"/>
  <joint name="x" type="fixed"><parent link="a"/><child link="b"/></joint>
  <joint name="y" type="fixed"><parent link="b"/><child link="a"/></joint></robot>""",
    "<robot><!-- c --><link name='a'/><joint name='j' type='fixed'><parent link='a'/>"
    "<child link='a'/><origin xyz='0,5 0 0'/></joint></robot>",
]:
    put("urdf", text.encode())

# --- Telemetry queue files: first byte 0 a gzip file, 1 bare content.
def queue_content(events):
    out = struct.pack("<Q", len(events))
    for e in events:
        for field in e:
            b = field.encode()
            out += struct.pack("<Q", len(b)) + b
    return out


events = [("sdk.init", "0f1e2d3c", '{"os":"linux","n":1}', "2026-07-21T08:30:15+00:00"),
          ("device.connect", "0f1e2d3c", "", "2026-07-21T08:30:16+00:00")]
content = queue_content(events)
put("telemetry_queue", b"\x00" + gzip.compress(content, mtime=0))
put("telemetry_queue", b"\x01" + content)
put("telemetry_queue", b"\x01" + queue_content([]) + b"trailing")

# --- Zenoh transport: first byte picks lowlatency (1), patch 1 (2) and a fragment
# chain (4); otherwise batches each after a 2-byte length. Messages of the codec tests.
push = bytes.fromhex("bd 00 0c") + b"kivo/x/joint" + bytes.fromhex("21 15 01 03") + b"abc"
frame_batch = bytes.fromhex("25 07") + push


def batches(*bs):
    return b"".join(struct.pack("<H", len(b)) + b for b in bs)


put("zenoh_transport", b"\x00" + batches(frame_batch, b"\x04", bytes.fromhex("25 08 1f 01 1a 01")))
put("zenoh_transport", b"\x02" + batches(bytes.fromhex("e6 00 02") + push[:5],
                                          bytes.fromhex("66 01") + push[5:12],
                                          bytes.fromhex("26 02") + push[12:], b"\x23\x05"))
put("zenoh_transport", b"\x00" + batches(bytes.fromhex("66 00") + push[:9],
                                          bytes.fromhex("26 01") + push[9:]))
put("zenoh_transport", b"\x01" + batches(push, bytes.fromhex("1a 01"), b"\x04"))
# Chains: a Put whose payload is the body repeated 3 times, then 2^13 times, past the cap.
for b, reps, body in [(3, 3, bytes(range(64))), (0xF0 + 13, 1 << 13, bytes(range(256)) * 8 + bytes(52))]:
    head = bytes.fromhex("bd 00 0c") + b"kivo/x/joint" + bytes.fromhex("01") + wire.varint(reps * len(body))
    put("zenoh_transport", b"\x06" + bytes([b, len(head)]) + head + body)

# --- Network capability documents: first byte 0 summary, 1 node-type page, 2 node page.
for doc in [
    '{"device_id":7,"firmware_version":"1.2.3","serial_number":"SN-1","uptime_s":99,"flag":2,'
    '"resources":[{"path":"/imu/data","schema_id":261,"can_get":true,"can_sub":true,'
    '"serde_format":"postcard"},{"path":"hand/joint_command","schema_id":17,"can_pub":true},'
    '{"path":"cfg","encoding":"JSON","json_schema":{"type":"object"}}],'
    '"nodes":[{"path":"/imu"},{"path":"hand"},{"path":"//imu"}]}',
    '[7,"1.2.3","SN-1",99,1,[["p",261,true,false,false,false,false,false,"le_bytes",null]],[["/imu"]]]',
]:
    put("zenoh_capability", b"\x00" + doc.encode())
put("zenoh_capability", b'\x01{"current_index":1,"total_count":3,"node_types":[{"type_id":4,'
    b'"resources":[{"resource_id":9,"path":"rate","access":3,"schema_id":5},'
    b'[10,"temp",1,2,7,true]]}]}')
put("zenoh_capability", b'\x02{"current_index":0,"total_count":1,"nodes":[[3,4,"imu"],'
    b'{"node_id":5,"type_id":1,"path":"hand"}]}')

# --- Device keys: alive and node tokens, device keys.
for key in ["kivo/KG1A_0001/@alive", "kivo/KG1A/@node/17", "kivo/KG1A/@node/+4294967295",
            "kivo/a.b/@alive", "kivo/@x/@alive", "kivo/*/@alive", "kivo/KG1A/@node/-1"]:
    put("device_keys", key.encode())

# --- A scan's replies: first byte 0 an alive token's key, 1 a device's first capability reply.
for key in ["kivo/KG1A_0001/@alive", "kivo/a.b/@alive", "kivo/@x/@alive", "kivo/*/@alive",
            "kivo/KG1A/@node/17"]:
    put("scan_reply", b"\x00" + key.encode())
for doc in ['{"serial_number":"HND.7","firmware_version":"1.2.3","device_id":7,"uptime_s":99,'
            '"resources":[{"path":"rate","can_get":true,"can_set":true}]}',
            '{"serial_number":"SN.A"}', '{"serial_number":7}', '["SN-1"]', '{"serial_number":"\\u00e9"}']:
    put("scan_reply", b"\x01" + doc.encode())

# --- User registry files.
put("user_registry", b"""current_user_id = "u_0123456789abcdef0123456789abcdef"

[[users]]
user_id = ""
display_name = "Default"
is_default = true
created_at = "2026-07-21T08:30:15+00:00"
updated_at = "2026-07-21T08:30:15+00:00"

[[users]]
user_id = "u_0123456789abcdef0123456789abcdef"
display_name = "Zo\\u00eb \\"Q\\""
description = "left-handed"
is_default = false
created_at = "2026-07-21T08:30:15+00:00"
updated_at = "2026-07-22T09:00:00+00:00"
external_id = "ext-1"
""")
put("user_registry", b'current_user_id = "gone"\nusers = [{ user_id = "../x", display_name = "x", '
                     b'is_default = false, created_at = "", updated_at = "" }]\n')

# --- Firmware lists (looking for version 1.2.3).
for body in [
    '{"data":[{"id":"fw-9","version":"1.2.2","has_elf":true},'
    '{"id":"fw-10","version":"1.2.3","has_elf":true}]}',
    '{"data":[{"id":7,"version":"1.2.3"},{"id":"fw-11","version":"1.2.3","has_elf":false}]}',
    '{"data":{}}',
]:
    put("firmware_list", body.encode())

# --- Calibration diagnostics.
for text in [
    '[{"label":"span","finger":"index","finger_b":"middle","value":0.02,"min":0.01,"max":0.03,'
    '"error":0.005,"unit":"m","hint":"spread the fingers"},{"label":"x","error":0.00001,'
    '"hint":"h"},7,{"value":1e400}]',
    "[]", '{"not":"an array"}',
]:
    put("diag_metrics", text.encode())
