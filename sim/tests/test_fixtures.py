"""The shipped device fixtures: catalogue contents and live stream values."""

import math
import struct
from pathlib import Path

import pytest
from conftest import read_vi, vi
from kivo_sim import fixture
from kivo_sim.launcher import read_capture


def text(p: bytes, pos: int) -> tuple[str, int]:
    n, pos = read_vi(p, pos)
    return p[pos:pos + n].decode(), pos + n


def catalogue(sim) -> dict:
    """Fetches every page and joins node and resource paths, as a host does."""
    types, nodes = {}, []
    for req, sink in ((0x08, types), (0x0A, nodes)):
        page = 0
        while True:
            p = sim.ask(req, b"\x01\x01" + bytes([page]), session=1)["payload"]
            assert p[:3] == b"\x00\x00\x01"
            _, pos = read_vi(p, 3)
            total, index = p[pos], p[pos + 1]
            count, pos = read_vi(p, pos + 2)
            for _ in range(count):
                if req == 0x08:
                    type_id, (n, pos) = p[pos], read_vi(p, pos + 1)
                    for _ in range(n):
                        rid, pos = read_vi(p, pos)
                        path, pos = text(p, pos)
                        access = p[pos]
                        schema, pos = read_vi(p, pos + 1)
                        pos += 2  # priority, internal
                        types.setdefault(type_id, []).append((rid, path, access, schema))
                else:
                    node_id, pos = read_vi(p, pos)
                    type_id = p[pos]
                    path, pos = text(p, pos + 1)
                    nodes.append((node_id, type_id, path))
            if index + 1 >= total:
                break
            page += 1
    out = {}
    for node_id, type_id, npath in nodes:
        for rid, rpath, access, schema in types.get(type_id, []):
            full = "/".join(x for x in (npath.lstrip("/"), rpath.lstrip("/")) if x)
            out[full] = (node_id, rid, access, schema)
    return out


@pytest.mark.parametrize(
    "kind, serial, type_code, paths",
    [
        ("glove", "KG1K-SIM-0001", 1, {"serial_number": 1, "sample_rate_hz": 3, "counter": 5,
                                      "log": 4, "imu_raw/palm": 5, "imu_raw/pinky": 5,
                                      "emf_raw_data": 4}),
        ("hand2", "HND2-SIM-0001", 2, {"imu": 4, "joint_command": 8, "control_mode": 3,
                                      "realtime_stream": 4}),
        ("example", "EXMP-SIM-0001", 254, {"message": 3, "counter": 5, "input": 8}),
    ],
)
def test_kinds(start, kind, serial, type_code, paths):
    sim = start("--udp", "127.0.0.1:0", "--kind", kind, fixture=None)
    d = sim.ask(0x00, b"\x01\x00")["payload"]
    assert d[3:3 + len(vi(type_code))] == vi(type_code)
    assert serial.encode() in d
    cat = catalogue(sim)
    assert {p: cat[p][2] for p in paths} == paths


def test_glove_streams_live_values(start):
    sim = start("--udp", "127.0.0.1:0", "--kind", "glove", fixture=None)
    node, rid, _, schema = catalogue(sim)["imu_raw/palm"]
    assert schema == 0x0105
    got = sim.ask(0x32, b"\x01\x01" + vi(rid) + b"\x64", session=1, node=node)
    _, pos = read_vi(got["payload"], 3)
    sid, _ = read_vi(got["payload"], pos)

    samples = []
    while len(samples) < 3:
        f = sim.recv_type(0x50)
        p = f["payload"]
        stream_id, pos = read_vi(p, 0)
        _, pos = read_vi(p, pos)
        assert stream_id == sid
        seq, pos = read_vi(p, pos)          # ImuData header: seq, timestamp_us, frame_id
        _, pos = read_vi(p, pos)
        _, pos = text(p, pos)
        body = p[pos:]
        assert len(body) == 296
        # A raw sample: no orientation (identity, covariance marked -1), the
        # hand's rates and about one g of specific force.
        assert struct.unpack_from("<5d", body) == (0.0, 0.0, 0.0, 1.0, -1.0)
        gyro = struct.unpack_from("<3d", body, 32 + 72)
        force = struct.unpack_from("<3d", body, 32 + 72 + 24 + 72)
        assert 8.0 < math.sqrt(sum(c * c for c in force)) < 11.5, force
        samples.append((seq, gyro + force))
    assert [s[0] for s in samples] == [samples[0][0] + i for i in range(3)]
    assert len({s[1] for s in samples}) == 3  # the readings move


def test_glove_log_stream_frames(start):
    sim = start("--udp", "127.0.0.1:0", "--kind", "glove", fixture=None)
    node, rid, _, _ = catalogue(sim)["log"]
    sim.ask(0x32, b"\x01\x01" + vi(rid) + b"\x64", session=1, node=node)
    sim.cmd(cmd="push", path="log", hex="0102")  # any item a test wants, at once
    p = sim.recv_type(0x50)["payload"]
    _, pos = read_vi(p, 0)
    _, pos = read_vi(p, pos)
    assert p[pos:] == b"\x01\x02"
    p = sim.recv_type(0x50)["payload"]  # the periodic frames: u64 time, u16 length, data
    _, pos = read_vi(p, 0)
    ts, pos = read_vi(p, pos)
    frame_ts, n = struct.unpack_from("<QH", p, pos)
    assert frame_ts == ts and p[pos + 10:] in (bytes.fromhex("0102030405"), bytes.fromhex("060708"))
    assert n == len(p) - pos - 10


@pytest.mark.parametrize("path", sorted((Path(__file__).resolve().parents[1] / "fixtures").glob("*.json")))
def test_shipped_fixtures_fit_the_catalogue_limits(path):
    fx = fixture.load(path)
    assert all(len(info.path.encode()) <= 32 for _, infos in fx.node_types for info in infos)
    assert all(len(n.path.encode()) <= 24 for n in fx.nodes)
    assert len(fx.serial.encode()) <= 16
    assert len({(r.node.node_id, r.info.resource_id) for r in fx.resources}) == len(fx.resources)


TYPED = Path(__file__).resolve().parents[1] / "fixtures" / "typed.json"


@pytest.mark.parametrize("kind, type_code", [("glove", 1), ("example", 254)])
def test_typed_fixture_serves_each_format(start, kind, type_code):
    sim = start("--udp", "127.0.0.1:0", "--kind", kind, fixture=TYPED)
    d = sim.ask(0x00, b"\x01\x00")["payload"]
    assert d[3:3 + len(vi(type_code))] == vi(type_code)
    cat = catalogue(sim)
    # A resource per scalar and list id, each readable, writable and streamable.
    ids = {cat[p][3] for p in cat if p.startswith("values/")}
    assert ids == set(range(1, 13)) | set(range(0x11, 0x16))
    assert all(cat[p][2] == 15 for p in cat if p.startswith("values/"))
    assert {cat[p][3] for p in ("cmd", "cmd_frame", "imu", "diag")} == {0x13a, 0x13b, 0x105, 0x14b}
    assert [cat[p][2] for p in ("write_only", "read_only", "no_pub")] == [2, 5, 5]

    def value(path):
        node, rid, _, _ = cat[path]
        p = sim.ask(0x20, b"\x01\x01" + vi(rid), session=1, node=node)["payload"]
        assert p[:3] == b"\x00\x00\x01"
        return p[5:]

    assert value("json_cfg") == b'{"gain":1.5,"name":"sim","taps":[1,2,3]}'
    assert value("le_cmd") == struct.pack("<3f", 0.5, -1.25, 2.0)  # no length in front
    assert value("values/bytes") == bytes([4, 0, 1, 254, 255])    # postcard: count first
    assert value("values/i64") == vi(2 * 9000000000000000000 - 1)


def test_capture_skips_the_line_being_written(tmp_path):
    log = tmp_path / "frames.jsonl"
    assert read_capture(log) == []
    log.write_text('{"dir": "in"}\n{"dir": "out"}\n{"dir": "i')
    assert read_capture(log) == [{"dir": "in"}, {"dir": "out"}]
