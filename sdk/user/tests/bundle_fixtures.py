"""Fixtures of the bundle tests, made with Python's standard library only.

  bag OUT [--frames N] [--schema S] [--rows R] [--cols C] [--t N] [--qpos N]
          [--pressure N] [--extra N]      a bag file (struct), lengths default to the contract
  zips DIR                                 archives for the zip reader, with expected.json
  inspect ZIP                              how zipfile sees an archive, as JSON
  json-pretty FILE                         json.dumps(json.loads(text), indent=2, ensure_ascii=False)
  cp437                                    the 256 bytes as Python's cp437 codec reads them, as JSON
"""
import argparse
import hashlib
import io
import json
import os
import random
import struct
import subprocess
import sys
import zipfile
import zlib


def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def bag(args):
    frames = args.frames
    t = frames if args.t is None else args.t
    qpos = frames * 20 if args.qpos is None else args.qpos
    pressure = frames * 744 if args.pressure is None else args.pressure
    out = text(args.schema) + text("glove") + text("left") + text("2025-01-01")
    out += struct.pack("<IHH", frames, args.rows, args.cols)
    out += struct.pack("<Q", t) + struct.pack("<%dd" % t, *([0.5] * t))
    out += struct.pack("<Q", qpos) + struct.pack("<%dd" % qpos, *([0.25] * qpos))
    out += struct.pack("<Q", pressure) + struct.pack("<%df" % pressure, *([1.0] * pressure))
    out += b"\x00" * args.extra
    with open(args.out, "wb") as f:
        f.write(out)


def payload(seed, size):
    rng = random.Random(seed)
    # Compressible but not trivial: words from a small alphabet.
    return bytes(rng.choice(b"abcdefgh \n") for _ in range(size))


class Unseekable(io.RawIOBase):
    """A write-only stream that cannot seek, so zipfile writes data descriptors."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def local_header(name, method, crc, csize, usize, flags=0, extra=b""):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21,
                       crc, csize, usize, len(name), len(extra)) + name + extra


def central_header(name, method, crc, csize, usize, offset, flags=0, extra=b""):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, flags, method, 0, 0x21,
                       crc, csize, usize, len(name), len(extra), 0, 0, 0,
                       0o100644 << 16, offset) + name + extra


def end_record(count, cd_size, cd_offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)


def raw_archive(entries):
    """entries: (name bytes, method, stored bytes, plain bytes, flags)."""
    body = b""
    cd = b""
    for name, method, data, plain, flags in entries:
        crc = zlib.crc32(plain)
        cd += central_header(name, method, crc, len(data), len(plain), len(body), flags)
        body += local_header(name, method, crc, len(data), len(plain), flags) + data
    return body + cd + end_record(len(entries), len(cd), len(body))


def full_zip64_archive(name, plain):
    """Every size and offset in zip64 form, with zip64 end records."""
    crc = zlib.crc32(plain)
    extra = struct.pack("<HHQQQ", 1, 24, len(plain), len(plain), 0)
    body = local_header(name, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                        extra=struct.pack("<HHQQ", 1, 16, len(plain), len(plain))) + plain
    cd = central_header(name, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, extra=extra)
    z64_end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(cd), len(body))
    locator = struct.pack("<IIQI", 0x07064B50, 0, len(body) + len(cd), 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return body + cd + z64_end + locator + end


def zips(args):
    d = args.dir
    os.makedirs(d, exist_ok=True)
    data = payload(1, 50000)
    expected = {}

    def record(name, entries):
        expected[name] = [{"name": n, "sha256": hashlib.sha256(b).hexdigest(), "size": len(b)}
                          for n, b in entries]

    for fname, method in (("stored.zip", zipfile.ZIP_STORED), ("deflate.zip", zipfile.ZIP_DEFLATED),
                          ("bzip2.zip", zipfile.ZIP_BZIP2)):
        with zipfile.ZipFile(os.path.join(d, fname), "w", method) as z:
            z.writestr("a.txt", data)
            z.writestr("empty.txt", b"")
            z.writestr("dir/", b"")
        record(fname, [("a.txt", data), ("empty.txt", b""), ("dir/", b"")])

    # zip64 local headers from zipfile, then an archive with zip64 everywhere.
    with zipfile.ZipFile(os.path.join(d, "zip64_forced.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("a.txt", "w", force_zip64=True) as f:
            f.write(data)
    record("zip64_forced.zip", [("a.txt", data)])
    with open(os.path.join(d, "zip64_full.zip"), "wb") as f:
        f.write(full_zip64_archive(b"a.txt", data))
    record("zip64_full.zip", [("a.txt", data)])

    # Data descriptors: zipfile writes them when the output cannot seek.
    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("a.txt", "w") as f:
            f.write(data)
        with z.open("b.txt", "w") as f:
            f.write(data[:100])
    with open(os.path.join(d, "descriptor.zip"), "wb") as f:
        f.write(bytes(out.buf))
    record("descriptor.zip", [("a.txt", data), ("b.txt", data[:100])])

    # Prepended data shifts every offset.
    with open(os.path.join(d, "deflate.zip"), "rb") as f:
        archive = f.read()
    with open(os.path.join(d, "prefixed.zip"), "wb") as f:
        f.write(b"#!/bin/sh\nexit 0\n" + archive)
    record("prefixed.zip", [("a.txt", data), ("empty.txt", b""), ("dir/", b"")])

    # zstd (method 93): zipfile 3.11 cannot write it, so struct and the zstd command.
    frame = subprocess.run(["zstd", "-q", "-c", "-3"], input=data, check=True,
                           stdout=subprocess.PIPE).stdout
    with open(os.path.join(d, "zstd.zip"), "wb") as f:
        f.write(raw_archive([(b"a.txt", 93, frame, data, 0)]))
    record("zstd.zip", [("a.txt", data)])

    # Names: CP437 without flag bit 11, UTF-8 with it.
    cp437 = "caf\u00e9 \u2591.txt"
    with open(os.path.join(d, "names.zip"), "wb") as f:
        f.write(raw_archive([(cp437.encode("cp437"), 0, b"x", b"x", 0),
                             ("\u00fcber \u65e5\u672c.txt".encode(), 0, b"y", b"y", 0x800)]))
    with zipfile.ZipFile(os.path.join(d, "names.zip")) as z:
        expected["names.zip"] = [{"name": i.filename} for i in z.infolist()]

    with zipfile.ZipFile(os.path.join(d, "lzma.zip"), "w", zipfile.ZIP_LZMA) as z:
        z.writestr("a.txt", data)
    with open(os.path.join(d, "encrypted.zip"), "wb") as f:
        f.write(raw_archive([(b"a.txt", 0, data, data, 1)]))

    # A damaged CRC: one stored byte changed after the CRC was taken.
    damaged = bytearray(raw_archive([(b"a.txt", 0, data, data, 0)]))
    damaged[30 + 5 + 100] ^= 0xFF
    with open(os.path.join(d, "badcrc.zip"), "wb") as f:
        f.write(bytes(damaged))
    with open(os.path.join(d, "truncated.zip"), "wb") as f:
        f.write(archive[: len(archive) // 2])
    with open(os.path.join(d, "expected.json"), "w") as f:
        json.dump(expected, f)


def inspect(args):
    with zipfile.ZipFile(args.zip) as z:
        out = {"comment": z.comment.decode("latin-1"), "testzip": z.testzip(), "entries": []}
        for i in z.infolist():
            out["entries"].append({
                "filename": i.filename,
                "compress_type": i.compress_type,
                "date_time": list(i.date_time),
                "mode": i.external_attr >> 16,
                "create_system": i.create_system,
                "flag_bits": i.flag_bits,
                "is_dir": i.is_dir(),
                "sha256": hashlib.sha256(z.read(i)).hexdigest(),
            })
    json.dump(out, sys.stdout, ensure_ascii=False)


def json_pretty(args):
    with open(args.file, encoding="utf-8") as f:
        value = json.loads(f.read())
    sys.stdout.write(json.dumps(value, indent=2, ensure_ascii=False))


def cp437(args):
    json.dump(bytes(range(256)).decode("cp437"), sys.stdout, ensure_ascii=False)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("bag")
    b.add_argument("out")
    b.add_argument("--frames", type=int, default=2)
    b.add_argument("--schema", default="kivohand_nc")
    b.add_argument("--rows", type=int, default=24)
    b.add_argument("--cols", type=int, default=31)
    b.add_argument("--t", type=int)
    b.add_argument("--qpos", type=int)
    b.add_argument("--pressure", type=int)
    b.add_argument("--extra", type=int, default=0)
    b.set_defaults(fn=bag)
    z = sub.add_parser("zips")
    z.add_argument("dir")
    z.set_defaults(fn=zips)
    i = sub.add_parser("inspect")
    i.add_argument("zip")
    i.set_defaults(fn=inspect)
    j = sub.add_parser("json-pretty")
    j.add_argument("file")
    j.set_defaults(fn=json_pretty)
    sub.add_parser("cp437").set_defaults(fn=cp437)
    args = p.parse_args()
    args.fn(args)


if __name__ == "__main__":
    main()
