#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ from the tests' own vectors.

Run from the repository root after a build (it reads the generated type
table of build/): python3 fuzz/seeds.py [BUILD_DIR]
"""
import hashlib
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
