"""The second hand's joint streams from Python, against the simulated second hand."""

import asyncio
import struct

from sim_devices import SUBSCRIBE, connect, mgr, sims  # noqa: F401
from waiting import eventually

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


def recv_pair(states, diagnostics):
    """The joint states and diagnostics of one device frame: the two
    subscriptions open one after the other, so one may start a frame earlier."""
    js, jd = recv(states), recv(diagnostics)
    while js.header.seq != jd.header.seq:
        if js.header.seq < jd.header.seq:
            js = recv(states)
        else:
            jd = recv(diagnostics)
    return js, jd


def test_joint_states_and_diagnostics_come_from_the_realtime_stream(sims, mgr):
    sim = sims("hand2")
    sim.cmd(cmd="streams", on=False)  # only the frames pushed below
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
    # The device answered the stream's SUBSCRIBE at once: the host sent none again
    # (a resend carries the retransmission flag), and the device raised nothing.
    log = sim.capture()
    assert [e for e in log if e.get("dir") == "error"] == []
    assert len([e for e in log if e.get("dir") == "rx" and e.get("msg_type") == SUBSCRIBE]) == \
        len(sim.frames(SUBSCRIBE))


PERIOD_US = 10_000  # realtime_stream's period in sim/fixtures/hand2.json
INDEX_FLEX, INDEX_ABD = 4, 5  # flat joint indices; nid 5 * finger + joint
ABD_LIMIT = 0.698


def test_joints_follow_a_command_in_frames_at_the_stream_rate(sims, mgr):
    sim = sims("hand2")
    hand = connect(mgr, sim, "hand2")
    states = hand.joint_states().subscribe()
    diagnostics = hand.joint_diagnostics().subscribe()

    # One output frame per device frame, none lost, at the device's period.
    frames = [recv_pair(states, diagnostics) for _ in range(30)]
    for pick in (0, 1):
        seqs = [f[pick].header.seq for f in frames]
        assert seqs == list(range(seqs[0], seqs[0] + 30))
    stamps = [js.header.timestamp_us for js, _ in frames]
    assert 0.8 * PERIOD_US <= (stamps[-1] - stamps[0]) / 29 <= 3 * PERIOD_US
    js, jd = frames[-1]
    assert [e.nid for e in js.joints] == [5 * f + j for f in range(5) for j in range(4)]
    assert {e.position for e in js.joints} == {0.0}
    cold = jd.joints[INDEX_FLEX].mcu_temp_c_fb

    # The index flexes to 1.0 rad; its abduction is sent past its limit.
    targets = [0.0] * 20
    targets[INDEX_FLEX], targets[INDEX_ABD] = 1.0, 2.0
    hand.joint_command().publish().send([k.JointCommand(p, 0.0, 0.0) for p in targets])
    path = []

    def settled():
        js, jd = recv_pair(states, diagnostics)
        path.append((js.joints[INDEX_FLEX], js.joints[INDEX_ABD], jd.joints[INDEX_FLEX],
                     jd.joints[INDEX_ABD], jd.joints[0]))
        return js.joints[INDEX_FLEX].position > 0.99 and js.joints[INDEX_ABD].position > 0.69

    eventually(settled, "the index at its targets")
    flex = [p[0].position for p in path]
    assert flex == sorted(flex) and flex[-1] <= 1.0
    assert any(0.01 < x < 0.99 for x in flex), "a lag, not a jump"
    assert all(p[1].position <= ABD_LIMIT + 1e-6 for p in path)
    moving = [p for p in path if 0.01 < p[0].position < 0.9]
    assert moving
    for f, _, df, da, _ in moving:
        assert f.effort > 0 and df.current == f.effort  # torque constant 1.0
        assert da.status_word.position_limit_active and not df.status_word.position_limit_active
        assert df.vbus_v_fb < 24.0  # the supply sags under the motors' current
    assert path[-1][2].mcu_temp_c_fb > cold
    assert all(p[4].current == 0.0 for p in path)  # the thumb was not told to move
    states.close()
    diagnostics.close()
