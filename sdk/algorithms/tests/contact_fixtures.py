#!/usr/bin/python3
"""Writes a glove's contact model (contact.npz, contact.safetensors) into DIR.

Good files by default: zero weights with chosen head biases, so the model's
mean and spread are known. Options bend one thing at a time to make the
broken and hostile files the loaders must refuse.

  contact_fixtures.py DIR [--compressed] [--big-endian] [--z V] [--mask V]
      [--bias V] [--scale V] [--mu V] [--log-sigma V] [--random SEED]
      [--field NAME=FORM]... [--drop NAME]... [--tensor NAME=FORM]...
      [--safetensors FORM] [--npz FORM] [--only npz|safetensors]
  contact_fixtures.py --serve
      one such argument list a line on stdin (a JSON array), one answer a line
      on stdout: "ok" or the error; a test program starts Python and NumPy once.
"""
import argparse
import json
import os
import struct
import sys
import zipfile

import numpy as np

TAXELS = 744
STATE = 40
SHAPES = [
    ("fc1.weight", [256, 40]), ("fc1.bias", [256]),
    ("fc2.weight", [256, 256]), ("fc2.bias", [256]),
    ("mu_head.weight", [744, 256]), ("mu_head.bias", [744]),
    ("log_sigma_head.weight", [744, 256]), ("log_sigma_head.bias", [744]),
]


def npy_header(descr, shape):
    """The bytes of a .npy v1 header with any shape, even one too big to exist."""
    shape_text = "(" + "".join(f"{d}, " for d in shape) + ")" if len(shape) != 1 else f"({shape[0]},)"
    text = f"{{'descr': '{descr}', 'fortran_order': False, 'shape': {shape_text}, }}"
    pad = 64 - (10 + len(text) + 1) % 64
    text += " " * pad + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode()


def arrays(a):
    f4 = ">f4" if a.big_endian else "<f4"
    f8 = ">f8" if a.big_endian else "<f8"
    out = {
        "z_threshold": np.full(TAXELS, a.z, dtype=f4),
        "valid_mask": np.full(TAXELS, a.mask, dtype="u1"),
        "state_mean": np.zeros(STATE, dtype=f8),
        "state_std": np.ones(STATE, dtype=f8),
        "thr_scale_user": np.array([a.scale], dtype=f4),
        "bias_offset": np.full(TAXELS, a.bias, dtype=f4),
    }
    raw = {}
    for spec in a.field:
        name, form = spec.split("=", 1)
        v = out[name]
        if form == "f8":
            out[name] = v.astype(f8)
        elif form == "f4":
            out[name] = v.astype(f4)
        elif form == "bool":
            out[name] = v.astype(bool)
        elif form == "grid":
            out[name] = v.reshape(24, 31)
        elif form.startswith("len"):
            n = int(form[3:])
            out[name] = np.resize(v, n).astype(v.dtype)
        elif form == "overflow":  # an element count no machine can hold
            raw[name] = npy_header("<f4", [2**40, 2**40, 2**40]) + b"\0" * 16
        elif form == "short":  # fewer data bytes than the shape says
            raw[name] = npy_header(v.dtype.str, list(v.shape)) + v.tobytes()[:-4]
        elif form == "long":  # more data bytes than the shape says
            raw[name] = npy_header(v.dtype.str, list(v.shape)) + v.tobytes() + b"\0" * 4
        else:  # a value for a scalar field
            out[name] = np.array([float(x) for x in form.split(",")], dtype=v.dtype)
    for name in list(a.drop) + list(raw):
        out.pop(name, None)
    return out, raw


def write_npz(a, path):
    out, raw = arrays(a)
    if a.npz == "garbage":
        open(path, "wb").write(b"this is not a zip archive")
        return
    if a.npz == "bomb":  # an entry that inflates past any sane model
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("z_threshold.npy", "w", force_zip64=True) as f:
                f.write(npy_header("<f4", [TAXELS]))
                chunk = b"\0" * (1 << 20)
                for _ in range(65):
                    f.write(chunk)
        return
    (np.savez_compressed if a.compressed else np.savez)(path, **out)
    if raw:
        method = zipfile.ZIP_DEFLATED if a.compressed else zipfile.ZIP_STORED
        with zipfile.ZipFile(path, "a", method) as z:
            for name, data in raw.items():
                z.writestr(name + ".npy", data)
    if a.npz == "extra":  # entries the loader ignores
        with zipfile.ZipFile(path, "a") as z:
            z.writestr("notes.txt", "ignored")


def tensors(a):
    rng = np.random.default_rng(a.random) if a.random is not None else None
    out = {}
    for name, shape in SHAPES:
        if rng is not None:
            out[name] = (rng.standard_normal(shape) * (1.0 / np.sqrt(shape[-1]))).astype("<f4")
        else:
            out[name] = np.zeros(shape, dtype="<f4")
    if rng is None:
        out["mu_head.bias"][:] = a.mu
        out["log_sigma_head.bias"][:] = a.log_sigma
    forms = {}
    for spec in a.tensor:
        name, form = spec.split("=", 1)
        forms[name] = form
    return out, forms


def write_safetensors(a, path):
    if a.safetensors == "garbage":
        open(path, "wb").write(b"\xff" * 4)
        return
    out, forms = tensors(a)
    header = {"__metadata__": {"format": "pt"}}
    blobs = []
    offset = 0
    for name, value in out.items():
        form = forms.get(name)
        if form == "missing":
            continue
        dtype = "F32"
        shape = list(value.shape)
        data = value.tobytes()
        if form == "bf16":
            dtype = "BF16"
            data = (value.view("<u4") >> 16).astype("<u2").tobytes()
        elif form == "transposed":
            shape = shape[::-1]
            data = value.T.copy().tobytes()
        elif form == "odd":  # not a whole number of floats
            data = data[:-1]
        elif form == "short":  # whole floats, fewer than the shape holds
            data = data[:-4]
        entry = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
        if form == "reversed":
            entry["data_offsets"] = [offset + len(data), offset]
        elif form == "outside":
            entry["data_offsets"] = [offset, offset + len(data) + 10**9]
        header[name] = entry
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    if a.safetensors == "deep":
        text = b"[" * 100000 + b"]" * 100000
    length = len(text)
    if a.safetensors == "huge-header":
        length = 1 << 62
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", length))
        f.write(text)
        for b in blobs:
            f.write(b)


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--compressed", action="store_true")
    p.add_argument("--big-endian", action="store_true")
    p.add_argument("--z", type=float, default=1.0)
    p.add_argument("--mask", type=int, default=1)
    p.add_argument("--bias", type=float, default=0.0)
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--mu", type=float, default=0.0)
    p.add_argument("--log-sigma", type=float, default=0.0)
    p.add_argument("--random", type=int)
    p.add_argument("--field", action="append", default=[])
    p.add_argument("--drop", action="append", default=[])
    p.add_argument("--tensor", action="append", default=[])
    p.add_argument("--safetensors", default="")
    p.add_argument("--npz", default="")
    p.add_argument("--only", default="")
    a = p.parse_args(argv)
    os.makedirs(a.dir, exist_ok=True)
    # The weights first, so the archive is never the newer file.
    if a.only != "npz":
        write_safetensors(a, os.path.join(a.dir, "contact.safetensors"))
    if a.only != "safetensors":
        write_npz(a, os.path.join(a.dir, "contact.npz"))
    if a.only == "":
        st = os.stat(os.path.join(a.dir, "contact.safetensors"))
        os.utime(os.path.join(a.dir, "contact.npz"), ns=(st.st_atime_ns, st.st_mtime_ns))
    return 0


def serve():
    for line in sys.stdin:
        try:
            main(json.loads(line))
            answer = "ok"
        except SystemExit as e:  # argparse's refusal, already printed
            answer = f"exit {e.code}"
        except Exception as e:  # noqa: BLE001 (the test shows it)
            answer = f"{type(e).__name__}: {e}"
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        sys.exit(main())
