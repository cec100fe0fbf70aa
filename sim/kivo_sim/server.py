"""Links (UDP, pty, broadcast listener), the control channel and the main loop."""

from __future__ import annotations

import asyncio
import dataclasses
import errno
import json
import os
import pty
import signal
import sys
import time
import tty

from . import fixture as fixture_mod
from .device import Capture, Rule, SimDevice, _int, _types
from .wire import FrameCutter


def parse_addr(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


class UdpLink(asyncio.DatagramProtocol):
    def __init__(self, name: str, device: SimDevice) -> None:
        self.name = name
        self.device = device
        self.transport = None
        self.closed = False
        self.advertised_ip = "0.0.0.0"
        self.advertised_port = 0
        self.peer = None  # last sender, the default target of raw writes

    def connection_made(self, transport) -> None:
        self.transport = transport
        host, port = transport.get_extra_info("sockname")[:2]
        self.advertised_ip, self.advertised_port = host, port

    def datagram_received(self, data: bytes, addr) -> None:
        self.peer = addr
        self.device.receive(data, self, addr)

    def send(self, raw: bytes, addr) -> None:
        if addr is not None and self.transport is not None:
            self.transport.sendto(raw, addr)


class PtyLink:
    """The device end of a pty pair; the host opens the slave path.

    The slave is made raw at once (no echo back into the device) and kept
    open here, so the master never reads EIO while no host holds the port.
    """

    name = "pty"
    advertised_ip = "0.0.0.0"
    advertised_port = 0
    OUT_LIMIT = 1 << 20

    def __init__(self, device: SimDevice, loop: asyncio.AbstractEventLoop) -> None:
        self.device = device
        self.loop = loop
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.cutter = FrameCutter()
        self.closed = False
        self.prefix = b""       # written before the next frame
        self.split: tuple | None = None  # (at, pause_ms) for the next frame
        self.coalesce = 0                 # the next N frames leave in one write
        self.held = b""
        self.queue: list[list] = []       # [bytes, not_before]
        self.writing = False
        loop.add_reader(self.master, self._readable)

    def _readable(self) -> None:
        try:
            data = os.read(self.master, 4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            return
        for raw in self.cutter.feed(data):
            self.device.receive(raw, self, None)

    def send(self, raw: bytes, addr) -> None:
        now = time.monotonic()
        if self.prefix:
            self.device.capture.write(dir="tx", link=self.name, junk=self.prefix.hex())
            self.queue.append([self.prefix, now])
            self.prefix = b""
        if self.coalesce:
            self.held += raw
            self.coalesce -= 1
            if self.coalesce:
                return
            raw, self.held = self.held, b""
        if self.split:
            at, pause = self.split
            self.split = None
            self.queue.append([raw[:at], now])
            self.queue.append([raw[at:], now + pause / 1000])
        else:
            self.queue.append([raw, now])
        if sum(len(q[0]) for q in self.queue) > self.OUT_LIMIT:
            del self.queue[0]  # nobody reads the port: forget the oldest
        self._pump()

    def _pump(self) -> None:
        while self.queue and not self.closed:
            data, not_before = self.queue[0]
            wait = not_before - time.monotonic()
            if wait > 0:
                self.loop.call_later(wait, self._pump)
                return
            try:
                n = os.write(self.master, data)
            except BlockingIOError:
                n = 0
            except OSError:
                return
            if n < len(data):
                self.queue[0][0] = data[n:]
                if not self.writing:
                    self.writing = True
                    self.loop.add_writer(self.master, self._writable)
                return
            self.queue.pop(0)

    def _writable(self) -> None:
        self.loop.remove_writer(self.master)
        self.writing = False
        self._pump()

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        self.loop.remove_reader(self.master)
        if self.writing:
            self.loop.remove_writer(self.master)
        os.close(self.master)
        os.close(self.slave)


def _resource_of(dev: SimDevice, cmd: dict):
    if "path" in cmd:
        res = dev.fx.by_path(cmd["path"])
    else:
        res = dev.fx.find(_int(cmd.get("node_id", 0)), _int(cmd["resource_id"]))
    if res is None:
        raise KeyError("no such resource")
    return res


def _ping(dev: SimDevice, cmd: dict) -> None:
    pass


def _drop(dev: SimDevice, cmd: dict) -> None:
    dev.drop = Rule(int(cmd.get("count", 1)), cmd.get("types"))


def _corrupt(dev: SimDevice, cmd: dict) -> None:
    dev.corrupt = Rule(int(cmd.get("count", 1)), cmd.get("types"))


def _delay(dev: SimDevice, cmd: dict) -> None:
    dev.delay_ms = float(cmd.get("ms", 0))
    dev.delay_types = _types(cmd.get("types"))


def _silent(dev: SimDevice, cmd: dict) -> None:
    dev.silent = bool(cmd.get("on", True))


def _status(dev: SimDevice, cmd: dict) -> None:
    t = _int(cmd["type"])
    if cmd.get("status") is None:
        dev.status_override.pop(t, None)
    else:
        dev.status_override[t] = _int(cmd["status"])


def _reply_type(dev: SimDevice, cmd: dict) -> None:
    t = _int(cmd["type"])
    if cmd.get("reply") is None:
        dev.type_override.pop(t, None)
    else:
        dev.type_override[t] = _int(cmd["reply"])


def _reply_session(dev: SimDevice, cmd: dict) -> None:
    v = cmd.get("session_id")
    dev.session_override = None if v is None else _int(v)


def _expire(dev: SimDevice, cmd: dict) -> None:
    dev.set_expire(bool(cmd.get("on", True)))


def _one_session(dev: SimDevice, cmd: dict) -> None:
    dev.one_session = bool(cmd.get("on", True))


def _require_session(dev: SimDevice, cmd: dict) -> None:
    on = cmd.get("on", True)
    dev.require_session = on if on == "auto" else bool(on)


def _raw(dev: SimDevice, cmd: dict) -> None:
    data = bytes.fromhex(cmd["hex"])
    name = cmd.get("link", "pty" if "pty" in dev.links else "udp")
    link = dev.links.get(name)
    if link is None:
        raise KeyError(f"no {name} link")
    addr = parse_addr(cmd["to"]) if "to" in cmd else getattr(link, "peer", None)
    if name != "pty" and addr is None:
        raise KeyError("no peer yet: give \"to\"")
    dev.capture.write(dir="tx", link=name, raw=data.hex())
    if name == "pty":
        link.queue.append([data, time.monotonic()])
        link._pump()
    else:
        link.send(data, addr)


def _pty_link(dev: SimDevice):
    link = dev.links.get("pty")
    if link is None:
        raise KeyError("no pty")
    return link


def _junk(dev: SimDevice, cmd: dict) -> None:
    _pty_link(dev).prefix += bytes.fromhex(cmd["hex"])


def _broken_header(dev: SimDevice, cmd: dict) -> None:
    _pty_link(dev).prefix += bytes([0x4B, 0x20]) + bytes(16)


def _coalesce(dev: SimDevice, cmd: dict) -> None:
    _pty_link(dev).coalesce = int(cmd.get("count", 2))


def _split(dev: SimDevice, cmd: dict) -> None:
    _pty_link(dev).split = (int(cmd.get("at", 10)), float(cmd.get("pause_ms", 50)))


def _pty_close(dev: SimDevice, cmd: dict) -> None:
    _pty_link(dev).close()


def _copy_keys(cmd: dict, into: dict, keys: tuple[str, ...]) -> None:
    for k in keys:
        if k in cmd:
            into[k] = cmd[k]


def _hello(dev: SimDevice, cmd: dict) -> None:
    _copy_keys(cmd, dev.hello, ("session_id", "heartbeat_interval_ms", "session_timeout_count",
                                "last_u64"))
    if "version" in cmd:
        dev.version = _int(cmd["version"])


def _heartbeat(dev: SimDevice, cmd: dict) -> None:
    _copy_keys(cmd, dev.heartbeat, ("status", "silent"))
    if "drop_nth" in cmd:
        v = cmd["drop_nth"]
        dev.heartbeat["drop_nth"] = list(v) if isinstance(v, list) else [v]


def _caps(dev: SimDevice, cmd: dict) -> None:
    _copy_keys(cmd, dev.caps, ("page_size", "node_page_size", "endless"))


def _time(dev: SimDevice, cmd: dict) -> None:
    _copy_keys(cmd, dev.time, ("skew_us", "delay_in_ms", "delay_out_ms"))
    if "offset_us" in cmd:
        dev.offset_us = int(cmd["offset_us"])


def _discover(dev: SimDevice, cmd: dict) -> None:
    _copy_keys(cmd, dev.discover, ("ipv4", "port", "device_type", "serial", "firmware"))


def _resource(dev: SimDevice, cmd: dict) -> dict:
    res = _resource_of(dev, cmd)
    # Nodes of one type share their resource descriptions: change this one only.
    res.info = dataclasses.replace(res.info)
    if "hex" in cmd:
        res.value = bytes.fromhex(cmd["hex"])
    if "status" in cmd:
        res.info.status = int(cmd["status"])
    if "stream_id" in cmd:
        res.info.stream_id = cmd["stream_id"]
    if "access" in cmd:
        res.info.access = fixture_mod.parse_access(cmd["access"])
    if "script" in cmd:
        res.script = [bytes.fromhex(h) for h in cmd["script"]]
    if "chunks" in cmd:
        res.info.chunks = cmd["chunks"]
    return {"path": res.full_path, "node_id": res.node.node_id,
            "resource_id": res.info.resource_id, "hex": res.value.hex()}


def _push(dev: SimDevice, cmd: dict) -> dict:
    if "stream_id" in cmd:
        st = dev.streams.get(_int(cmd["stream_id"]))
    else:
        res = _resource_of(dev, cmd)
        st = next((s for s in dev.streams.values() if s.res is res and s.kind == "sub"), None)
    if st is None:
        raise KeyError("stream not open")
    value = bytes.fromhex(cmd.get("hex", ""))
    ts = cmd.get("timestamp")
    return {"stream_id": st.stream_id,
            "frames": dev.push(st, value, None if ts is None else int(ts), cmd.get("fragments"))}


def _upgrade(dev: SimDevice, cmd: dict) -> dict:
    if dev.upgrade is None:
        raise KeyError("no upgrade resources")
    return dev.upgrade.configure(cmd)


def _hand(dev: SimDevice, cmd: dict) -> dict:
    physics = dev.fx.physics
    if physics is None:
        raise KeyError("no worn hand: the fixture has no \"hand\" section")
    t = time.monotonic() - dev.t_start
    if "seed" in cmd:
        physics.seed = int(cmd["seed"])
    if "routine" in cmd:
        physics.start(str(cmd["routine"]), t)
    if "posture" in cmd:
        physics.hold(str(cmd["posture"]), t)
    return physics.describe(t)


def _streams(dev: SimDevice, cmd: dict) -> None:
    dev.streams_paused = not bool(cmd.get("on", True))


def _state(dev: SimDevice, cmd: dict) -> dict:
    return {
        "sessions": {str(k): {n: x for n, x in v.items() if n != "last_heartbeat"}
                     for k, v in dev.sessions.items()},
        "expired": sorted(dev.expired),
        "streams": [{"stream_id": s.stream_id, "path": s.res.full_path, "kind": s.kind,
                     "session_id": s.session_id, "sent": s.n, "received": s.received}
                    for s in dev.streams.values()],
        "heartbeats": dev.heartbeats,
        "offset_us": dev.offset_us,
        "counts": dev.counts,
        "requests": dev.requests,
        "pty": None if "pty" not in dev.links or dev.down else dev.links["pty"].path,
        "down": dev.down,
    }


def _quit(dev: SimDevice, cmd: dict) -> None:
    asyncio.get_event_loop().call_soon(asyncio.get_event_loop().stop)


# The control commands (documented in simdevice.py): each takes the device and
# the command, and returns the reply's fields beside "ok", if any.
CONTROL = {
    "ping": _ping,
    "drop": _drop,
    "corrupt": _corrupt,
    "delay": _delay,
    "silent": _silent,
    "status": _status,
    "reply_type": _reply_type,
    "reply_session": _reply_session,
    "expire": _expire,
    "one_session": _one_session,
    "require_session": _require_session,
    "raw": _raw,
    "junk": _junk,
    "broken_header": _broken_header,
    "split": _split,
    "coalesce": _coalesce,
    "pty_close": _pty_close,
    "hello": _hello,
    "heartbeat": _heartbeat,
    "caps": _caps,
    "time": _time,
    "discover": _discover,
    "resource": _resource,
    "push": _push,
    "streams": _streams,
    "upgrade": _upgrade,
    "hand": _hand,
    "state": _state,
    "quit": _quit,
}


def control(dev: SimDevice, cmd: dict) -> dict:
    """Runs one control command; see the table in simdevice.py."""
    c = cmd.get("cmd")
    handler = CONTROL.get(c) if isinstance(c, str) else None
    if handler is None:
        raise KeyError(f"unknown command {c!r}")
    return {"ok": True, **(handler(dev, cmd) or {})}


def run_control(dev: SimDevice, line: bytes | str) -> dict:
    try:
        cmd = json.loads(line)
        reply = control(dev, cmd)
    except Exception as e:  # a bad command must not stop the device
        cmd = cmd if isinstance(locals().get("cmd"), dict) else {}
        reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    if isinstance(cmd, dict) and "id" in cmd:
        reply["id"] = cmd["id"]
    return reply


class ControlUdp(asyncio.DatagramProtocol):
    def __init__(self, dev: SimDevice) -> None:
        self.dev = dev
        self.transport = None

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data: bytes, addr) -> None:
        self.transport.sendto(json.dumps(run_control(self.dev, data)).encode(), addr)


def _emit(obj: dict) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def run(args) -> int:
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    fx = fixture_mod.load(args.fixture)
    if args.kind:
        fx.kind = args.kind
        fx.device_type = fixture_mod.KINDS[args.kind]
    if getattr(args, "serial", None):
        fixture_mod.set_serial(fx, args.serial)
    if getattr(args, "hand", None) is not None:
        if fx.physics is None:
            raise SystemExit("simdevice: --hand needs a fixture with a \"hand\" section")
        fx.physics.set_shape(args.hand)
    dev = SimDevice(fx, Capture(args.log), loop)
    ready: dict = {"pid": os.getpid(), "kind": fx.kind, "serial": fx.serial}

    if args.udp:
        host, port = parse_addr(args.udp)
        _, link = loop.run_until_complete(loop.create_datagram_endpoint(
            lambda: UdpLink("udp", dev), local_addr=(host, port)))
        dev.links["udp"] = link
        ready["udp_host"], ready["udp_port"] = link.advertised_ip, link.advertised_port
    if args.broadcast:
        host, port = parse_addr(args.broadcast)
        _, link = loop.run_until_complete(loop.create_datagram_endpoint(
            lambda: UdpLink("bcast", dev), local_addr=(host, port), reuse_port=True,
            allow_broadcast=True))
        main = dev.links.get("udp")
        if main is not None:
            link.advertised_ip, link.advertised_port = main.advertised_ip, main.advertised_port
        dev.links["bcast"] = link
        ready["broadcast_port"] = link.transport.get_extra_info("sockname")[1]
    if args.pty:
        link = PtyLink(dev, loop)
        dev.links["pty"] = link
        dev.reopen_pty = lambda: PtyLink(dev, loop)
        ready["pty"] = link.path
    if args.control:
        host, port = parse_addr(args.control)
        t, _ = loop.run_until_complete(loop.create_datagram_endpoint(
            lambda: ControlUdp(dev), local_addr=(host, port)))
        ready["control_port"] = t.get_extra_info("sockname")[1]

    # Knobs from the command line, once every link exists.
    for spec in args.set or []:
        r = run_control(dev, spec)
        if not r["ok"]:
            print(f"simdevice: --set {spec}: {r['error']}", file=sys.stderr)
            return 2

    stdin_buf = bytearray()

    def on_stdin() -> None:
        try:
            data = os.read(0, 65536)
        except OSError as e:
            if e.errno == errno.EAGAIN:
                return
            data = b""
        if not data:
            loop.remove_reader(0)
            if not args.keep_running:
                loop.stop()  # the parent went away: end with it
            return
        stdin_buf.extend(data)
        while b"\n" in stdin_buf:
            line, _, rest = bytes(stdin_buf).partition(b"\n")
            stdin_buf[:] = rest
            if line.strip():
                _emit(run_control(dev, line))

    try:
        loop.add_reader(0, on_stdin)
    except (PermissionError, OSError, ValueError):
        pass  # stdin is a plain file or /dev/null: no control lines

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    _emit(ready)
    try:
        loop.run_forever()
    finally:
        if "pty" in dev.links:
            dev.links["pty"].close()
    return 0
