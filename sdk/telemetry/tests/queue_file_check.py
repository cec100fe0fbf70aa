#!/usr/bin/env python3
"""Reads telemetry queue files with the standard library alone:
queue_file_check.py FILE... prints one JSON object per file on its own line:
{"header": [10 header bytes], "content_length": n, "count": N,
 "records": [[event, distinct_id, properties, timestamp], ...]}
or {"error": "..."} when gzip or struct cannot read it."""
import gzip
import json
import struct
import sys


def check(path):
    raw = open(path, "rb").read()
    content = gzip.decompress(raw)
    (count,) = struct.unpack_from("<Q", content, 0)
    offset = 8
    records = []
    for _ in range(count):
        fields = []
        for _ in range(4):
            (length,) = struct.unpack_from("<Q", content, offset)
            offset += 8
            text = content[offset:offset + length]
            if len(text) != length:
                raise ValueError("record cut short")
            fields.append(text.decode("utf-8"))
            offset += length
        records.append(fields)
    return {"header": list(raw[:10]), "content_length": len(content), "count": count,
            "records": records}


for name in sys.argv[1:]:
    try:
        print(json.dumps(check(name)))
    except Exception as e:  # noqa: BLE001 - the test reads the text
        print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
