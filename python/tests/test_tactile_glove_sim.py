"""The glove's computed tactile streams, from tactile frames a test pushes."""

import asyncio
import json
import struct

import kivo_sdk as k

from sim_devices import connect, mgr, sims  # noqa: F401

from kivo_sim.wire import varint  # noqa: E402 (sim_devices puts sim/ on the path)

# A glove whose tactile and EMF streams send only what a test pushes; the
# EMF calibration is the simulated glove's (five unit channels).
CALIB = json.loads((__import__("pathlib").Path(__file__).resolve().parents[2]
                    / "sim" / "fixtures" / "glove.json").read_text())
CALIB_VALUE = next(r["value"] for r in CALIB["node_types"][0]["resources"]
                   if r["path"] == "emf_calib_data")
FIXTURE = {
    "device": {"kind": "glove", "serial": "GLV1-TAC-SIM01", "firmware": [1, 2, 3]},
    "node_types": [{"type_id": 1, "resources": [
        {"resource_id": 1, "path": "serial_number", "access": "get", "schema_id": 12,
         "value": "GLV1-TAC-SIM01"},
        {"resource_id": 2, "path": "hand_side", "access": "get", "schema_id": 12, "value": "right"},
        {"resource_id": 3, "path": "emf_calib_data", "access": "get", "schema_id": 266,
         "value": CALIB_VALUE},
        {"resource_id": 4, "path": "emf_raw_data", "access": "sub", "schema_id": 260},
        {"resource_id": 5, "path": "tactile", "access": "sub", "schema_id": 256},
    ]}],
    "nodes": [{"node_id": 1, "type_id": 1, "path": ""}],
}


def tactile_frame(seq: int, ts: int, values: list[float]) -> bytes:
    frame_id = b"tactile"
    return (varint(seq) + varint(ts) + varint(len(frame_id)) + frame_id + varint(len(values))
            + b"".join(struct.pack("<f", v) for v in values))


def recv(sub):
    async def one():
        return await asyncio.wait_for(sub.recv_async(), 10)
    return asyncio.run(one())


def test_binary_and_residual_records_come_from_pushed_frames(sims, mgr, tmp_path):
    fixture = tmp_path / "tactile_glove.json"
    fixture.write_text(json.dumps(FIXTURE))
    sim = sims("glove", fixture=fixture)
    glove = connect(mgr, sim, "glove")
    assert type(glove) is k.KivoGlove
    binary = glove.tactile_binary().subscribe()
    residual = glove.tactile_residual().subscribe()
    values = [0.5] * 744
    values[10] = -1.0
    for seq in (1, 2, 3):
        sim.cmd(cmd="push", path="tactile", hex=tactile_frame(seq, 1000 * seq, values).hex())
        b, r = recv(binary), recv(residual)
        for rec in (b, r):
            assert (rec.header.seq, rec.header.timestamp_us, rec.header.frame_id) == \
                (seq, 1000 * seq, "tactile")
            # No contact model for this glove: no contact, -1 where the reading is negative.
            assert list(rec.data) == [-1.0 if i == 10 else 0.0 for i in range(744)]
    binary.close()
    residual.close()
