#!/usr/bin/env python3
"""Writes small 32-bit little-endian ELF files with a `.defmt` table for the
device log decoder tests: make_defmt_elf.py OUT_DIR."""
import json
import os
import struct
import sys

# index -> (tag, format string)
ENTRIES = {
    1: ("defmt_info", "unsigned {=u8} {=u16} {=u32} {=u64} {=usize}"),
    2: ("defmt_println", "println {=bool} {=bool}"),
    3: ("defmt_warn", "signed {=i8} {=i16} {=i32} {=i64} {=isize}"),
    4: ("defmt_error", "float {=f32} {=f64}"),
    5: ("defmt_debug", "char {=char} str {=str} istr {=istr}"),
    6: ("defmt_trace", "bytes {=[u8]} arr {=[u8; 3]} ascii {=[u8]:a}"),
    7: ("defmt_info", "hex {=u8:x} {=u8:#X} {=u16:#06x} {=u8:b} {=u8:#o} {=i8:x} {=u32:us} {=u8:03}"),
    8: ("defmt_info", "nested {=?} slice {=[?]} plain {} debug {=str:?}"),
    9: ("defmt_fmt", "Point {{ x: {=i16}, y: {=i16} }}"),
    10: ("defmt_str", "interned"),
    11: ("defmt_derived", "None|Some({=u8})"),
    12: ("defmt_info", "positional {1=u8} {0=u8} {1=u8:x}"),
    13: ("defmt_info", "bad hint {=u8:zz}"),
    14: ("defmt_info", "bitfield {0=0..4}"),
    15: ("defmt_info", "wide {=u128} {=i128}"),
    16: ("defmt_info", "array {=[?; 2]} {=char:?}"),
    17: ("defmt_fmt", "Wrap({=?})"),
}


def symbol_name(tag, data, n):
    return json.dumps({"package": "fw", "tag": tag, "data": data,
                       "disambiguator": str(n), "crate_name": "fw"}, separators=(",", ":"))


def write_elf(path, symbols, with_defmt=True):
    """symbols: list of (name, value, in_defmt_section)."""
    shstr = b"\0.defmt\0.symtab\0.strtab\0.shstrtab\0.text\0"
    def sh_name(n):
        return shstr.index(n.encode() + b"\0")
    strtab = bytearray(b"\0")
    syms = bytearray(b"\0" * 16)
    defmt_index = 1 if with_defmt else 5
    for name, value, in_defmt in symbols:
        offset = len(strtab)
        strtab += name.encode() + b"\0"
        shndx = defmt_index if in_defmt else 0xFFF1  # SHN_ABS
        syms += struct.pack("<IIIBBH", offset, value, 1, (1 << 4), 0, shndx)
    max_index = max((v for _, v, d in symbols if d), default=0)
    first = b"\0" * (max_index + 1)
    # Sections: 0 null, 1 .defmt (or .text), 2 .symtab, 3 .strtab, 4 .shstrtab
    blobs = [first, bytes(syms), bytes(strtab), shstr]
    offset = 52
    offsets = []
    body = bytearray()
    for blob in blobs:
        while (offset + len(body)) % 4:
            body += b"\0"
        offsets.append(offset + len(body))
        body += blob
    while (offset + len(body)) % 4:
        body += b"\0"
    shoff = offset + len(body)
    headers = bytearray(b"\0" * 40)
    first_name = ".defmt" if with_defmt else ".text"
    headers += struct.pack("<10I", sh_name(first_name), 1, 0, 0, offsets[0], len(first), 0, 0, 1, 0)
    headers += struct.pack("<10I", sh_name(".symtab"), 2, 0, 0, offsets[1], len(blobs[1]), 3, 1, 4, 16)
    headers += struct.pack("<10I", sh_name(".strtab"), 3, 0, 0, offsets[2], len(blobs[2]), 0, 0, 1, 0)
    headers += struct.pack("<10I", sh_name(".shstrtab"), 3, 0, 0, offsets[3], len(blobs[3]), 0, 0, 1, 0)
    ident = b"\x7fELF" + bytes([1, 1, 1, 0]) + b"\0" * 8
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0, 0, shoff, 0x05000000,
                                 52, 0, 0, 40, 5, 4)
    with open(path, "wb") as f:
        f.write(header + bytes(body) + bytes(headers))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    symbols = [(symbol_name(t, d, i), i, True) for i, (t, d) in ENTRIES.items()]
    markers = [("_defmt_version_ = 4", 1, False), ("_defmt_encoding_ = rzcobs", 1, False)]
    write_elf(os.path.join(out, "defmt_fixture.elf"), symbols + markers)
    stamped = [(symbol_name("defmt_timestamp", "{=u32:us}", 99), 99, True)]
    write_elf(os.path.join(out, "defmt_timestamp.elf"), symbols + markers + stamped)
    write_elf(os.path.join(out, "defmt_notable.elf"), [("main", 1, False)], with_defmt=False)
    write_elf(os.path.join(out, "defmt_version5.elf"),
              symbols + [("_defmt_version_ = 5", 1, False)])


if __name__ == "__main__":
    main()
