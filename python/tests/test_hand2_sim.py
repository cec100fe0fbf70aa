"""The second hand's joint streams from Python, against the simulated second hand."""

import asyncio
import struct

from sim_devices import connect, mgr, sims  # noqa: F401

import kivo_sdk as k

from kivo_sim.wire import varint  # noqa: E402 (sim_devices puts sim/ on the path)


def realtime_frame(seq: int, joints: list[tuple]) -> bytes:
    """A RealtimeStreamFrame in postcard; each joint is (nid, status_word, pos,
    vel, effort, current, vbus, temp, error_code)."""
    frame_id = b"hand2"
    out = varint(seq) + varint(seq * 1000) + varint(len(frame_id)) + frame_id
    out += bytes([len(joints)]) + varint(len(joints))
    for nid, status, *floats, code in joints:
        out += bytes([nid]) + varint(status) + struct.pack("<6f", *floats) + varint(code)
    return out


def status_bits(sw) -> int:
    """The bits of a status word that its Python view keeps."""
    return (sw.ext_state | sw.position_limit_active << 4 | sw.velocity_limit_active << 5
            | sw.current_limit_active << 6)


def recv(sub):
    async def one():
        return await asyncio.wait_for(sub.recv_async(), 10)
    return asyncio.run(one())


def test_joint_states_and_diagnostics_come_from_the_realtime_stream(sims, mgr):
    sim = sims("hand2")
    hand = connect(mgr, sim, "hand2")
    assert type(hand) is k.KivoHand2
    states = hand.joint_states().subscribe()
    diagnostics = hand.joint_diagnostics().subscribe()
    for seq in (1, 2, 3):
        joints = [(19 - j, 0x81 + 7 * j, 0.5 * j, -0.25 * j, 2.0, 1.25, 24.0, 45.5, 300 + seq)
                  for j in range(20)]
        sim.cmd(cmd="push", path="realtime_stream", hex=realtime_frame(seq, joints).hex())
        js, jd = recv(states), recv(diagnostics)
        for f in (js, jd):
            assert (f.header.seq, f.header.timestamp_us, f.header.frame_id) == (seq, seq * 1000, "hand2")
            assert f.num_joints == 20
        assert [(e.nid, e.position, e.velocity, e.effort) for e in js.joints] == \
            [(n, p, v, eff) for n, _, p, v, eff, *_ in joints]
        assert [(e.nid, status_bits(e.status_word), e.current, e.vbus_v_fb, e.mcu_temp_c_fb,
                 e.error_code_current) for e in jd.joints] == \
            [(n, s & 0x73, c, vb, t, code) for n, s, _, _, _, c, vb, t, code in joints]
    states.close()
    diagnostics.close()
