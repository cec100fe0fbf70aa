#!/usr/bin/python3
"""Simulated device for tests and the demo: speaks the device link over loopback UDP and a pty.

Standard library only, independent of the C++ codec.

Start
-----
    python3 sim/simdevice.py --udp 127.0.0.1:0 [--pty] [--kind glove|hand2|example]
                             [--fixture F.json] [--serial SN] [--log capture.jsonl]
                             [--broadcast 0.0.0.0:50000] [--control 127.0.0.1:0]
                             [--set '{"cmd": ...}' ...] [--hand SHAPE] [--keep-running]

  --udp HOST:PORT      device socket (port 0: any free port).
  --pty                create a pty pair; the host opens the printed slave path.
  --kind K             device kind: glove (type 1), hand2 (2), hand (3), example (254).
                       Without --fixture it also picks sim/fixtures/<kind>.json
                       (none ships for hand).
  --fixture F          capability/value fixture (JSON, see sim/fixtures/*.json).
  --serial SN          another serial number (DISCOVER and the serial_number resource).
  --log F              capture file: one JSON object per line (below).
  --broadcast H:P      also answer DISCOVER sent to this address (0.0.0.0:50000 for
                       broadcasts; only inside a network namespace of your own).
  --control H:P        control UDP socket: one JSON command per datagram, one JSON reply.
  --set JSON           a control command run before start (repeatable): knobs from the
                       command line, e.g. --set '{"cmd":"hello","version":16}'.
  --hand SHAPE         the glove's wearer (a fixture with a "hand" section): how the
                       hand differs from the average one that the SDK's default hand
                       model describes, as comma-separated items:
                         scale=S          every length of the hand times S (the
                                          glove's transmitter on the back of the hand
                                          moves with it; the coils stay on the nails)
                         lengths=T:I:M:R:P  each finger's bones times its factor,
                                          thumb first, on top of the scale
                         thumb_base=X:Y:Z the thumb's base moved by this (mm, wrist
                                          frame: x towards the thumb, y the palm's
                                          side, z away from the fingers)
                         seed=N           a plausible hand drawn from N (size within
                                          0.9-1.1, fingers within 5 %, thumb base
                                          within 4 mm), the same for the same N; the
                                          other items apply on top
                       e.g. --hand scale=0.9 or --hand thumb_base=3:0:4,seed=2.
                       The "hand" command answers it as "shape".
  --keep-running       do not exit when stdin reaches its end (see below).

Once ready it prints one JSON line on stdout, e.g.
    {"pid": 4242, "kind": "glove", "serial": "KG1K-SIM-0001", "udp_host": "127.0.0.1",
     "udp_port": 41234, "pty": "/dev/pts/7", "control_port": 41235}
then reads control commands as JSON lines on stdin and answers each with one JSON line
({"ok": true, ...} or {"ok": false, "error": "..."}; an "id" given is echoed). A command
takes effect before its answer is printed. The end of stdin (the parent closing the pipe,
Ctrl-D at a terminal), SIGTERM or SIGINT end the device; with --keep-running only the
signals or {"cmd":"quit"} do. A stdin that cannot be watched, a plain file or /dev/null
(what a script's background job gets), gives no control lines and does not end the
device: it runs until a signal, and takes commands on --control if given.
Control lines and frames travel different ways: a frame sent before a command may still be
handled after it. To know the device has handled earlier frames, wait for an answer sent
after them (a DISCOVER does), or poll {"cmd":"state"}'s counts ("rx_0x20": GETs received).
From Python, sim/kivo_sim/launcher.py's SimProcess starts it and runs commands.

Control commands ("types" takes message codes of the frames the device sends, e.g. [33]
or ["0x21"]; without it a rule applies to every frame)
    {"cmd":"ping"}
    {"cmd":"drop","count":N,"types":[..]}        drop the next N outgoing frames
    {"cmd":"corrupt","count":N,"types":[..]}     corrupt the CRC of the next N frames
                                                 (each replaces its earlier rule)
    {"cmd":"delay","ms":X,"types":[..]}          delay outgoing frames (0 clears)
    {"cmd":"silent","on":true|false}             stop/restart sending anything
    {"cmd":"status","type":REQ,"status":S|null} answer requests of code REQ with status S
    {"cmd":"reply_type","type":REQ,"reply":T|null}   answer REQ with message code T
    {"cmd":"reply_session","session_id":N|null}      header session id of answers
                                                 (default: the request's, echoed)
    {"cmd":"require_session","on":true|false|"auto"}
        true (default): requests whose session id is not open get status 17 (GET:
        5 bytes), as a real device answers them; a restarted device so refuses the
        session of its predecessor. "auto": so once a HELLO has opened a session;
        before any HELLO every session id is served. false: always served.
    {"cmd":"expire","on":true}
        end a session whose heartbeats stop for its timeout count x period (from the
        HELLO answer); its streams stop, later requests with its id get status 7, and
        the capture logs {"dir":"event","event":"session_expired","session_id":N}.
    {"cmd":"one_session","on":true}
        one session at a time: a HELLO while a session lives gets status 11 and the
        capture logs {"dir":"event","event":"hello_refused","sessions":[..]}.
    {"cmd":"hello","version":V,"session_id":N,"heartbeat_interval_ms":P,
     "session_timeout_count":C,"last_u64":U|null}
        version: status-prefix version byte of every answer (default 0x01); session_id
        null = counting from 0x10000001; period/count null = echo the request's;
        last_u64 null = leave the last field out.
    {"cmd":"heartbeat","status":S,"drop_nth":[n..],"silent":bool}
        n counts heartbeats since the last HELLO, from 1.
    {"cmd":"caps","page_size":N,"node_page_size":N,"endless":bool}
        endless: every page says "index 0 of 2", so the host never sees a last page.
    {"cmd":"time","skew_us":S,"delay_in_ms":A,"delay_out_ms":B,"offset_us":O}
        device clock = host wall clock + skew + the offset last applied (TIME_OFFSET).
    {"cmd":"discover","ipv4":"a.b.c.d","port":P,"device_type":T,"serial":"..",
     "firmware":[1,2,3]}     (ipv4/port null = those of the link asked)
    {"cmd":"resource","path":"p" | "node_id":N,"resource_id":R,
     "hex":"..","status":S,"stream_id":ID|null,"access":"get,set,sub,pub",
     "script":["hex",..],"chunks":{..}|null}
        change a resource; answers its path, ids and current value hex. script: the
        values the next GETs answer, one each (the last one stays); chunks: as in
        the fixture.
    {"cmd":"push","path":"p" | "stream_id":ID,"hex":"..","timestamp":T,
     "fragments":{"force":bool,"order":[..],"omit":[..],"duplicate":[..],
                  "total_len":L,"count":C,"data_size":1024,
                  "offset_error":E,"offset_error_at":[..]}}
        send one value on an open subscription now (fragments above 1400 bytes).
    {"cmd":"streams","on":bool}                 pause/resume periodic stream values
    {"cmd":"junk","hex":".."}  {"cmd":"broken_header"}  (pty: bytes before next frame)
    {"cmd":"split","at":N,"pause_ms":X}         pty: write the next frame in two parts
    {"cmd":"coalesce","count":N}                 pty: the next N frames in one write
    {"cmd":"raw","hex":"..","link":"pty"|"udp","to":"host:port"}
        write bytes now, as they are (udp: to the last sender unless "to" is given);
        logged as {"dir":"tx","link":..,"raw":"..."}
    {"cmd":"pty_close"}                          close the pty (the host sees the port go)
    {"cmd":"state"}    sessions, open streams (with values the host published), counts,
                       "requests" (the counts without frames flagged as retransmissions),
                       the pty now ("pty", null while down) and "down"
    {"cmd":"hand","routine":"demo"|"calibration","posture":"fist","seed":N}
        the glove's worn hand (kivo_sim/glove_physics.py): play a routine from now
        ("demo": open, fist, the four pinches, spread, wave, looping;
        "calibration": the six calibration poses in the host's order, each moved
        into and held 3.5 s), or move to one posture and hold it (open, fist,
        spread, flat, table_top, pinch_index, pinch_middle, pinch_ring,
        pinch_pinky, wave_left, wave_right). Answers the routine, the time into
        it, the posture now ("holding fist"), "holding_since_frame" (the seq
        of the first emf_raw_data frame sent with the hand holding still in
        that posture; null while it moves or before that frame), the 21 joint
        angles (the truth hand_joint_angles estimates, in its order; as a right
        hand has them: kivo_sim/tracking.py turns them into a left glove's),
        the hand's shape (--hand) and its side (the hand_side resource: a left
        glove is worn by the mirror image of the right hand). A new
        emf_raw_data subscription restarts the routine from an open hand.
    {"cmd":"upgrade", ...knobs}   the firmware upgrade state machine (kivo_sim/upgrade.py):
                       sets its knobs, answers its state, the image and the requests seen
    {"cmd":"quit"}

Capture (--log): JSON lines with "t" (seconds since start) and "dir":
    rx/tx frames:  {"dir":"rx","link":"udp","msg_type":32,"seq":7,"session_id":..,
                    "node_id":3,"payload_len":3,"hex":"4b10..."}  (+"error":"ChecksumError"
                    when a received frame does not decode)
    faults:        {"dir":"tx","fault":"drop"|"silent"|"heartbeat","msg_type":..,"seq":..}
                   {"dir":"tx","link":"pty","junk":"4b20..."}
    events:        {"dir":"event","event":"published","stream_id":1,"timestamp":..,
                    "frames":2,"known":true,"hex":"..."}  (a value the host published,
                    reassembled; "known": its stream was opened with PUBLISH_OPEN)
                   {"dir":"event","event":"fragment_refused",...}  (over 64 fragments
                    or beyond 65536 bytes: not kept)
                   {"dir":"event","event":"set","path":"thumb/S1/motor_enable",
                    "hex":""}  (a SET the device accepted, with its value)

Fixture (--fixture, JSON; see sim/fixtures/*.json and sim/tests/device.json)
    {"device": {"kind": "glove", "serial": "KG1K-SIM-0001", "firmware": [1, 2, 3],
                "device_type": 1},
     "node_types": [{"type_id": 1, "resources": [
        {"resource_id": 4, "path": "rate", "access": "get,set", "schema_id": 2,
         "value": 100, "format": "postcard", "priority": 0, "internal": false,
         "status": 0, "stream_id": null,
         "stream": {"gen": "counter", "period_ms": 50}}]}],
     "nodes": [{"node_id": 1, "type_id": 1, "path": "", "values": {"rate": 5}}]}
  access: int or words get,set,sub,pub,exec. value: a JSON value encoded by schema_id
  (scalars 1-12 and sequences 0x11-0x15, in the format postcard, json or le_bytes) or
  {"hex": "..."} for anything else. A node's "values" override its type's values.
  status: answered to GET/SET/SUBSCRIBE of that resource instead of serving it.
  script: values served one per GET before the value (the last one stays); a node's
  "values" may give "<path>#script". chunks: {"request": path, "size": N, "data":
  {finger: hex}, "echo_offset": 0}: GET answers a FingertipInfoChunk (finger, offset,
  total, chunk) of the data of the FingertipInfoReq last written to "request".
  stream.gen: counter, sine (size N: a vector), imu (ImuData), emf (EmfRawData),
  magnetometer (GloveMagnetometerData), bytes (size N, for fragments), cycle
  (values: hex list), log (values: hex list, wrapped as u64 time, u16 length, data),
  example, value (the stored value), hand2_joints (RealtimeStreamFrame of 20 joints
  that follow the node's joint_command with a first-order lag within their limits:
  kivo_sim/hand2.py), and the worn hand's hand_emf (EmfRawData of the hand's coils),
  hand_imu (raw ImuData of the part named by "part" or the node's last path segment),
  tactile (TactileFrame, 24x31) and tactile_zones (TactileZones), which need the
  fixture's "hand": {"seed": N, "routine": "demo"}; freq_hz, amplitude, frame_id as
  they apply.
  Node types are paged in file order (a repeated type id is sent as given).

Device behaviour: DISCOVER (reply port honoured), HELLO, HEARTBEAT, SESSION_CLOSE,
NODE_TYPES/NODES pages, TIME_SYNC/TIME_OFFSET, GET (status, two bytes, value), SET,
SUBSCRIBE/PUBLISH_OPEN (status, request id, stream id, rate), STREAM_CANCEL, stream
values as 0x50 (varint stream id and timestamp) or 0x51 fragments of 1024 bytes;
0x50/0x51 from the host are reassembled and logged as "published" events. Unknown
resources get status 3, missing access bits status 4, cancel of an unknown stream 9.
A fixture with upgrade_control, upgrade_data and upgrade_status runs a firmware upgrade
(erase, chunks, processing, reboot: the link drops and the device comes back with a new
session, on a new pty); see kivo_sim/upgrade.py.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from kivo_sim import fixture as _fixture  # noqa: E402
from kivo_sim import hand_model  # noqa: E402
from kivo_sim import server  # noqa: E402

FIXTURES = Path(__file__).resolve().parent / "fixtures"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Simulated device for the device link protocol.")
    p.add_argument("--udp", metavar="HOST:PORT")
    p.add_argument("--pty", action="store_true")
    p.add_argument("--kind", choices=sorted(_fixture.KINDS))
    p.add_argument("--fixture")
    p.add_argument("--serial")
    p.add_argument("--log")
    p.add_argument("--broadcast", metavar="HOST:PORT")
    p.add_argument("--control", metavar="HOST:PORT")
    p.add_argument("--set", action="append", metavar="JSON")
    p.add_argument("--hand", metavar="SHAPE")
    p.add_argument("--keep-running", action="store_true")
    args = p.parse_args(argv)
    if args.hand is not None:
        try:
            args.hand = hand_model.parse_shape(args.hand)
        except ValueError as e:
            p.error(f"--hand: {e}")
    if not (args.udp or args.pty):
        p.error("give --udp and/or --pty")
    if not args.fixture:
        args.fixture = str(FIXTURES / f"{args.kind or 'example'}.json")
        if not Path(args.fixture).exists():
            p.error(f"no fixture for kind {args.kind}: give --fixture")
    return server.run(args)


if __name__ == "__main__":
    sys.exit(main())
