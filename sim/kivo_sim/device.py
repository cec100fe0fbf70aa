"""The simulated device: answers requests, pushes stream values, applies fault knobs."""

from __future__ import annotations

import asyncio
import json
import socket
import struct
import time
import traceback

from . import wire
from .fixture import Fixture, Resource
from .upgrade import Upgrade
from .wire import DecodeError, Frame, Reader, Writer, varint

# Message codes.
DISCOVER, HELLO, HEARTBEAT, SESSION_CLOSE = 0x00, 0x02, 0x04, 0x06
NODE_TYPES, NODES, TIME_SYNC, TIME_OFFSET = 0x08, 0x0A, 0x0C, 0x0E
GET, SET = 0x20, 0x22
PUBLISH_OPEN, SUBSCRIBE, STREAM_CANCEL = 0x30, 0x32, 0x34
STREAM_DATA, STREAM_FRAGMENT = 0x50, 0x51

# Status codes the device answers with.
OK, INVALID_ARGUMENT, NOT_FOUND, ACCESS_DENIED = 0, 2, 3, 4
DESERIALIZE_FAILED, STREAM_NOT_FOUND, SESSION_NOT_FOUND = 14, 9, 17
SESSION_EXPIRED = 7
SESSION_LIMIT = 11

SINGLE_FRAME_LIMIT = 1400
FRAGMENT_DATA = 1024
MAX_FRAGMENTS = 64
MAX_VALUE = 65536
MAX_GROUPS = 64
ACCESS_GET, ACCESS_SET, ACCESS_SUB, ACCESS_PUB, ACCESS_EXEC = 1, 2, 4, 8, 16


def _int(v) -> int:
    return int(v, 0) if isinstance(v, str) else int(v)


def _types(v) -> set | None:
    if v is None:
        return None
    return {_int(x) for x in (v if isinstance(v, list) else [v])}


class Capture:
    """Frame log, one JSON object a line, flushed at once for live assertions."""

    def __init__(self, path: str | None) -> None:
        self.file = open(path, "a", buffering=1) if path else None
        self.t0 = time.monotonic()

    def write(self, **entry) -> None:
        if self.file:
            entry = {"t": round(time.monotonic() - self.t0, 6), **entry}
            self.file.write(json.dumps(entry) + "\n")

    def frame(self, direction: str, link: str, raw: bytes, **extra) -> None:
        entry = {"dir": direction, "link": link}
        try:
            f = wire.decode_frame(raw)
            entry.update(msg_type=f.msg_type, seq=f.seq, session_id=f.session_id,
                         node_id=f.node_id, payload_len=len(f.payload))
        except DecodeError as e:
            entry["error"] = str(e)
            if len(raw) >= 12 and raw[0] == wire.MAGIC:
                entry.update(msg_type=raw[2], seq=struct.unpack_from("<I", raw, 8)[0])
        entry.update(extra)
        entry["hex"] = raw.hex()
        self.write(**entry)


class Rule:
    """A counted fault on outgoing frames, optionally limited to message types."""

    def __init__(self, count: int = 0, types=None) -> None:
        self.count = count
        self.types = _types(types)

    def take(self, msg_type: int) -> bool:
        if self.count > 0 and (self.types is None or msg_type in self.types):
            self.count -= 1
            return True
        return False


class Stream:
    def __init__(self, stream_id: int, res: Resource, kind: str, session_id: int, link, addr):
        self.stream_id = stream_id
        self.res = res
        self.kind = kind  # "sub" or "pub"
        self.session_id = session_id
        self.link = link
        self.addr = addr
        self.n = 0
        self.timer: asyncio.TimerHandle | None = None
        self.received: list[str] = []  # values the host published (hex)


class SimDevice:
    def __init__(self, fixture: Fixture, capture: Capture, loop: asyncio.AbstractEventLoop) -> None:
        self.fx = fixture
        self.capture = capture
        self.loop = loop
        self.t_start = time.monotonic()
        self.links: dict[str, object] = {}
        # Identity answered to DISCOVER; None means "from the link".
        self.discover = {"ipv4": None, "port": None, "device_type": fixture.device_type,
                         "serial": fixture.serial, "firmware": list(fixture.firmware)}
        self.version = 0x01  # protocol version byte of every status prefix
        self.hello = {"session_id": None, "heartbeat_interval_ms": None,
                      "session_timeout_count": None, "last_u64": 0}
        self.heartbeat = {"status": 0, "drop_nth": [], "silent": False}
        self.caps = {"page_size": 4, "node_page_size": 16, "endless": False}
        self.time = {"skew_us": 0, "delay_in_ms": 0.0, "delay_out_ms": 0.0}
        self.offset_us = 0
        # A request must carry a session this device opened, as the host expects of
        # a device (it takes "Session not found" as the end of its session): so a
        # restarted device refuses its predecessor's session. "auto": only once a
        # HELLO opened a session here (raw-frame tests talk without one).
        self.require_session: bool | str = True
        # Fault knobs.
        self.silent = False
        self.drop = Rule()
        self.corrupt = Rule()
        self.delay_ms = 0.0
        self.delay_types: set | None = None
        self.status_override: dict[int, int] = {}
        self.type_override: dict[int, int] = {}
        self.session_override: int | None = None
        self.streams_paused = False
        # State.
        self.sessions: dict[int, dict] = {}
        self.expired: set[int] = set()
        self.expire = False  # drop sessions whose heartbeats stop, as firmware does
        self.one_session = False  # refuse a HELLO while another session lives
        self.expiry_timer: asyncio.TimerHandle | None = None
        self.hellos = 0
        self.next_session = 0x10000001
        self.heartbeats = 0
        self.streams: dict[int, Stream] = {}
        self.next_stream_id = 1
        self.tx_seq = 1
        self.groups: dict[tuple, dict] = {}
        self.counts: dict[str, int] = {}
        self.requests: dict[str, int] = {}  # as counts, without retransmissions
        # Rebooting: deaf and mute until back; the server sets how a pty comes back.
        self.down = False
        self.reopen_pty = None
        self.upgrade = Upgrade(self) if Upgrade.present(fixture) else None

    # --- clocks ------------------------------------------------------------

    def device_us(self) -> int:
        return int(time.time() * 1_000_000) + self.time["skew_us"] + self.offset_us

    # --- input ---------------------------------------------------------------

    def receive(self, raw: bytes, link, addr) -> None:
        self.capture.frame("rx", link.name, raw)
        if self.down:
            return
        try:
            frame = wire.decode_frame(raw)
        except DecodeError:
            return  # a device drops frames that do not check
        key = f"rx_0x{frame.msg_type:02x}"
        self.counts[key] = self.counts.get(key, 0) + 1
        if not frame.flags & wire.FLAG_RETRANSMISSION:
            self.requests[key] = self.requests.get(key, 0) + 1
        handler = self.HANDLERS.get(frame.msg_type)
        if handler is None:
            return
        required = self.require_session
        if required == "auto":
            required = self.hellos > 0
        if required and frame.msg_type not in (DISCOVER, HELLO, STREAM_DATA, STREAM_FRAGMENT):
            if frame.session_id not in self.sessions:
                status = SESSION_EXPIRED if frame.session_id in self.expired else SESSION_NOT_FOUND
                self.reply(frame, link, addr, frame.msg_type + 1, b"", status)
                return
        try:
            handler(self, frame, link, addr)
        except DecodeError:
            if frame.msg_type not in (STREAM_DATA, STREAM_FRAGMENT):
                self.reply(frame, link, addr, frame.msg_type + 1, b"", DESERIALIZE_FAILED)
        except Exception as e:  # a fault here must show, not hang the host quietly
            traceback.print_exc()
            self.capture.write(dir="error", msg_type=frame.msg_type, seq=frame.seq,
                               error=f"{type(e).__name__}: {e}")

    # --- output --------------------------------------------------------------

    def reply(self, req: Frame, link, addr, resp_type: int, body: bytes, status: int = OK) -> None:
        status = self.status_override.get(req.msg_type, status)
        resp_type = self.type_override.get(req.msg_type, resp_type)
        payload = struct.pack("<HB", status & 0xFFFF, self.version)
        if status == OK:
            payload += body
        elif req.msg_type == GET:
            # Two bytes follow the prefix even on errors: hosts read the
            # status only from a GET answer of at least five bytes.
            payload += b"\x00\x00"
        sid = req.session_id if self.session_override is None else self.session_override
        self.send(Frame(resp_type, payload, sid, req.seq, req.node_id), link, addr)

    def send(self, frame: Frame, link, addr, corrupt: bool = False) -> None:
        """Sends one frame through the fault knobs."""
        t = frame.msg_type
        if link is None or getattr(link, "closed", False):
            return
        if self.silent:
            self.capture.write(dir="tx", link=link.name, fault="silent", msg_type=t, seq=frame.seq)
            return
        if self.drop.take(t):
            self.capture.write(dir="tx", link=link.name, fault="drop", msg_type=t, seq=frame.seq)
            return
        raw = frame.encode(corrupt_crc=corrupt or self.corrupt.take(t))
        delay = self.delay_ms if (self.delay_types is None or t in self.delay_types) else 0
        if delay > 0:
            self.loop.call_later(delay / 1000, self._write, link, raw, addr)
        else:
            self._write(link, raw, addr)

    def _write(self, link, raw: bytes, addr) -> None:
        if getattr(link, "closed", False):
            return
        self.capture.frame("tx", link.name, raw)
        link.send(raw, addr)

    def next_seq(self) -> int:
        seq = self.tx_seq
        self.tx_seq = (self.tx_seq + 1) & 0xFFFFFFFF
        return seq

    # --- session-level handlers ---------------------------------------------

    def on_discover(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        r.u8()
        reply_port = r.varint(16)
        if reply_port and addr is not None:
            addr = (addr[0], reply_port)
        d = self.discover
        ipv4, port = d["ipv4"], d["port"]
        if ipv4 is None:
            ipv4 = link.advertised_ip
        if port is None:
            port = link.advertised_port if ipv4 != "0.0.0.0" else 0
        serial = d["serial"].encode()[:16].ljust(16, b"\x00")
        body = (varint(d["device_type"]) + bytes(d["firmware"][:3]) + varint(port) + serial
                + socket.inet_aton(ipv4))
        # Answers always leave by the device's own socket, so a host that
        # falls back to the source address reaches the device.
        out = self.links.get("udp", link) if link.name == "bcast" else link
        self.reply(f, out, addr, DISCOVER + 1, body)

    def on_hello(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        r.u8()
        period = r.varint(16)
        count = r.u8()
        h = self.hello
        sid = h["session_id"]
        if sid is None:
            sid = self.next_session
            self.next_session += 1
        period = period if h["heartbeat_interval_ms"] is None else h["heartbeat_interval_ms"]
        count = count if h["session_timeout_count"] is None else h["session_timeout_count"]
        body = Writer().varint(sid).varint(period).u8(count)
        if h["last_u64"] is not None:
            body.varint(h["last_u64"])
        status = self.status_override.get(HELLO, OK)
        if status == OK and self.one_session and self.sessions:
            status = SESSION_LIMIT
            self.capture.write(dir="event", event="hello_refused", sessions=sorted(self.sessions))
        if status == OK:
            self.hellos += 1
            self.sessions[sid] = {"link": link.name, "addr": list(addr) if addr else None,
                                  "heartbeat_interval_ms": period, "session_timeout_count": count,
                                  "last_heartbeat": time.monotonic()}
            self.expired.discard(sid)
            self.heartbeats = 0
        self.reply(f, link, addr, HELLO + 1, body.bytes(), status)

    def on_heartbeat(self, f: Frame, link, addr) -> None:
        self.heartbeats += 1
        if f.session_id in self.sessions:
            self.sessions[f.session_id]["last_heartbeat"] = time.monotonic()
        hb = self.heartbeat
        if hb["silent"] or self.heartbeats in hb["drop_nth"]:
            self.capture.write(dir="tx", link=link.name, fault="heartbeat", msg_type=HEARTBEAT + 1,
                               seq=f.seq)
            return
        self.reply(f, link, addr, HEARTBEAT + 1, b"", hb["status"])

    def set_expire(self, on: bool) -> None:
        self.expire = on
        if self.expiry_timer:
            self.expiry_timer.cancel()
            self.expiry_timer = None
        if on:
            self.expiry_timer = self.loop.call_later(0.02, self._expire_sessions)

    def _expire_sessions(self) -> None:
        """Ends sessions silent for their timeout count of heartbeat periods."""
        self.expiry_timer = self.loop.call_later(0.02, self._expire_sessions)
        now = time.monotonic()
        for sid, st in list(self.sessions.items()):
            limit = st["heartbeat_interval_ms"] * max(1, st["session_timeout_count"]) / 1000
            if now - st["last_heartbeat"] > limit:
                del self.sessions[sid]
                self.expired.add(sid)
                for stream_id in [k for k, v in self.streams.items() if v.session_id == sid]:
                    self._close_stream(stream_id)
                self.capture.write(dir="event", event="session_expired", session_id=sid)

    def on_session_close(self, f: Frame, link, addr) -> None:
        self.sessions.pop(f.session_id, None)
        for sid in [s for s, st in self.streams.items() if st.session_id == f.session_id]:
            self._close_stream(sid)
        self.reply(f, link, addr, SESSION_CLOSE + 1, b"")

    def _page(self, f: Frame, link, addr, entries: list[bytes], size: int) -> None:
        r = Reader(f.payload)
        r.u8()
        counter = r.varint(16)
        page = r.u8()
        size = max(1, size)
        pages = max(1, (len(entries) + size - 1) // size)
        if self.caps["endless"]:
            # Never the last page: index 0 of 2, whatever was asked.
            total, index, chunk = 2, 0, entries[:size]
        elif page >= pages:
            self.reply(f, link, addr, f.msg_type + 1, b"", NOT_FOUND)
            return
        else:
            total, index, chunk = pages, page, entries[page * size:(page + 1) * size]
        body = varint(counter) + bytes([total & 0xFF, index & 0xFF]) + varint(len(chunk)) + b"".join(chunk)
        self.reply(f, link, addr, f.msg_type + 1, body)

    def on_node_types(self, f: Frame, link, addr) -> None:
        entries = []
        for type_id, infos in self.fx.node_types:
            w = Writer().u8(type_id).varint(len(infos))
            for i in infos:
                w.varint(i.resource_id).text(i.path).u8(i.access).varint(i.schema_id)
                w.varint(i.priority).u8(1 if i.internal else 0)
            entries.append(w.bytes())
        self._page(f, link, addr, entries, self.caps["page_size"])

    def on_nodes(self, f: Frame, link, addr) -> None:
        entries = [Writer().varint(n.node_id).u8(n.type_id).text(n.path).bytes() for n in self.fx.nodes]
        self._page(f, link, addr, entries, self.caps["node_page_size"])

    def on_time_sync(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        r.u8()
        t1 = r.varint(64)
        delay_in = self.time["delay_in_ms"] / 1000
        self.loop.call_later(delay_in, self._time_answer, f, link, addr, t1)

    def _time_answer(self, f: Frame, link, addr, t1: int) -> None:
        t2 = self.device_us()
        t3 = self.device_us()
        body = Writer().varint(t1).varint(t2).varint(t3).bytes()
        delay_out = self.time["delay_out_ms"] / 1000
        if delay_out > 0:
            self.loop.call_later(delay_out, self.reply, f, link, addr, TIME_SYNC + 1, body)
        else:
            self.reply(f, link, addr, TIME_SYNC + 1, body)

    def on_time_offset(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        r.u8()
        offset = wire.unzigzag(r.varint(64))
        if self.status_override.get(TIME_OFFSET, OK) == OK:
            self.offset_us = offset
        self.reply(f, link, addr, TIME_OFFSET + 1, b"")

    # --- resources ------------------------------------------------------------

    def _resource(self, f: Frame, resource_id: int, need: int, link, addr):
        res = self.fx.find(f.node_id, resource_id)
        status = OK
        if res is None:
            status = NOT_FOUND
        elif res.info.status:
            status = res.info.status
        elif not res.info.access & need:
            status = ACCESS_DENIED
        if status != OK:
            self.reply(f, link, addr, f.msg_type + 1, b"", status)
            return None
        return res

    def on_get(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        r.u8()
        r.varint(16)
        rid = r.varint(16)
        res = self._resource(f, rid, ACCESS_GET, link, addr)
        if res is not None:
            if res.script:
                res.value = res.script.pop(0)
            value = self._chunk(res) if res.info.chunks else res.value
            if not value and res.generator is not None:
                # A streamed reading without a stored value: answer the current one.
                value = res.generator.value(0, time.monotonic() - self.t_start, self.device_us(),
                                            value)
            self.reply(f, link, addr, GET + 1, b"\x00\x00" + value)

    def _chunk(self, res: Resource) -> bytes:
        """A FingertipInfoChunk (postcard) answering the last request written to
        the resource named by "request" (a FingertipInfoReq: finger, offset).

        chunks keys: request (path), size (bytes a chunk), data (finger -> hex),
        echo_offset (added to the echoed offset, to answer the wrong request)."""
        spec = res.info.chunks
        req = self.fx.by_path(spec["request"])
        r = Reader(req.value if req is not None else b"")
        finger, offset = r.u8(), r.varint(16)
        data = bytes.fromhex(spec.get("data", {}).get(str(finger), ""))
        chunk = data[offset:offset + int(spec.get("size", 16))]
        echo = (offset + int(spec.get("echo_offset", 0))) & 0xFFFF
        return bytes([finger]) + varint(echo) + varint(len(data)) + varint(len(chunk)) + chunk

    def on_set(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        r.u8()
        r.take(2)
        (rid,) = struct.unpack("<H", r.take(2))
        value = r.rest()
        # An action runs by a SET to its resource.
        res = self._resource(f, rid, ACCESS_SET | ACCESS_EXEC, link, addr)
        if res is not None and self.upgrade and self.upgrade.handles(res) \
                and SET not in self.status_override:
            self.upgrade.on_set(f, link, addr, res, value)
        elif res is not None:
            if self.status_override.get(SET, OK) == OK:
                res.value = value
            self.capture.write(dir="event", event="set", path=res.full_path, hex=value.hex())
            self.reply(f, link, addr, SET + 1, b"")

    # --- streams --------------------------------------------------------------

    def _open(self, f: Frame, link, addr, kind: str, need: int) -> None:
        r = Reader(f.payload)
        r.u8()
        request_id = r.varint(16)
        rid = r.varint(16)
        rate = r.varint(16)
        res = self._resource(f, rid, need, link, addr)
        if res is None:
            return
        stream_id = res.info.stream_id
        if stream_id is None:
            for st in self.streams.values():
                if st.res is res and st.kind == kind:
                    stream_id = st.stream_id
                    break
        if stream_id is None:
            while self.next_stream_id in self.streams or self.next_stream_id == 0:
                self.next_stream_id = (self.next_stream_id + 1) & 0xFFFF
            stream_id = self.next_stream_id
            self.next_stream_id = (self.next_stream_id + 1) & 0xFFFF
        body = Writer().varint(request_id).varint(stream_id).varint(rate).bytes()
        opened = None
        if self.status_override.get(f.msg_type, OK) == OK:
            old = self.streams.get(stream_id)
            if old is None or old.res is not res or old.kind != kind:
                if old is not None:
                    self._close_stream(stream_id)
                st = Stream(stream_id, res, kind, f.session_id, link, addr)
                self.streams[stream_id] = st
                if kind == "sub":
                    self._schedule(st)
                    if res.generator is not None:
                        res.generator.opened(time.monotonic() - self.t_start)
                opened = st
            else:
                old.link, old.addr, old.session_id = link, addr, f.session_id
                opened = old
        self.reply(f, link, addr, f.msg_type + 1, body)
        if opened is not None and kind == "sub" and self.upgrade:
            self.upgrade.on_subscribed(opened)

    def on_subscribe(self, f: Frame, link, addr) -> None:
        self._open(f, link, addr, "sub", ACCESS_SUB)

    def on_publish_open(self, f: Frame, link, addr) -> None:
        self._open(f, link, addr, "pub", ACCESS_PUB)

    def on_cancel(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        r.u8()
        r.varint(16)
        stream_id = r.varint(16)
        status = OK if stream_id in self.streams else STREAM_NOT_FOUND
        if status == OK and self.status_override.get(STREAM_CANCEL, OK) == OK:
            self._close_stream(stream_id)
        self.reply(f, link, addr, STREAM_CANCEL + 1, b"", status)

    def _close_stream(self, stream_id: int) -> None:
        st = self.streams.pop(stream_id, None)
        if st and st.timer:
            st.timer.cancel()

    def go_down(self, down_ms) -> None:
        """A reboot: sessions and streams end, the pty goes, nothing is heard or
        sent until back after `down_ms` (None: never)."""
        self.down = True
        for stream_id in list(self.streams):
            self._close_stream(stream_id)
        self.sessions.clear()
        pty_link = self.links.get("pty")
        if pty_link is not None:
            pty_link.close()
        self.capture.write(dir="event", event="down", down_ms=down_ms)
        if down_ms is not None:
            self.loop.call_later(float(down_ms) / 1000, self._come_back)

    def _come_back(self) -> None:
        if "pty" in self.links and self.reopen_pty is not None:
            self.links["pty"] = self.reopen_pty()
        self.down = False
        self.capture.write(dir="event", event="back")

    def _schedule(self, st: Stream) -> None:
        spec = st.res.info.stream or {}
        period = float(spec.get("period_ms", 0))
        if period > 0 and st.res.generator is not None:
            st.timer = self.loop.call_later(period / 1000, self._tick, st, period)

    def _tick(self, st: Stream, period: float) -> None:
        if self.streams.get(st.stream_id) is not st:
            return
        st.timer = self.loop.call_later(period / 1000, self._tick, st, period)
        if self.streams_paused:
            return
        ts = self.device_us()
        value = st.res.generator.value(st.n, time.monotonic() - self.t_start, ts, st.res.value)
        st.n += 1
        self.push(st, value, ts)

    def push(self, st: Stream, value: bytes, ts: int | None = None, frag: dict | None = None) -> int:
        """Sends one value on a stream, fragmented when large; returns frames sent."""
        ts = self.device_us() if ts is None else ts
        node = st.res.node.node_id
        frag = frag or {}
        if len(value) <= SINGLE_FRAME_LIMIT and not frag.get("force"):
            payload = varint(st.stream_id) + varint(ts) + value
            self.send(Frame(STREAM_DATA, payload, st.session_id, self.next_seq(), node), st.link, st.addr)
            return 1
        size = int(frag.get("data_size", FRAGMENT_DATA))
        count = max(1, (len(value) + size - 1) // size)
        base = self.next_seq()
        self.tx_seq = (base + count) & 0xFFFFFFFF
        order = frag.get("order") or list(range(count))
        order = [i for i in order if i not in set(frag.get("omit", []))]
        for i in frag.get("duplicate", []):
            order.append(i)
        sent = 0
        for i in order:
            data = value[i * size:(i + 1) * size]
            offset = i * size + (int(frag.get("offset_error", 0)) if i in frag.get("offset_error_at", []) else 0)
            head = (varint(st.stream_id) + varint(ts) + varint(int(frag.get("total_len", len(value))))
                    + varint(offset) + varint(i) + varint(int(frag.get("count", count))))
            self.send(Frame(STREAM_FRAGMENT, head + data, st.session_id, base + i, node), st.link, st.addr)
            sent += 1
        return sent

    def on_stream_data(self, f: Frame, link, addr) -> None:
        if len(f.payload) < 10:
            return
        stream_id, ts = struct.unpack_from("<HQ", f.payload)
        self._published(stream_id, ts, f.payload[10:], 1)

    def on_stream_fragment(self, f: Frame, link, addr) -> None:
        r = Reader(f.payload)
        stream_id, ts = r.varint(16), r.varint(64)
        total_len, offset, index, count = r.varint(32), r.varint(32), r.varint(16), r.varint(16)
        data = r.rest()
        # Keep a test host that sends nonsense from making the device
        # allocate without bound.
        if count > MAX_FRAGMENTS or offset + len(data) > MAX_VALUE:
            self.capture.write(dir="event", event="fragment_refused", stream_id=stream_id,
                               timestamp=ts, index=index, count=count, offset=offset)
            return
        key = (stream_id, ts)
        if key not in self.groups and len(self.groups) >= MAX_GROUPS:
            del self.groups[next(iter(self.groups))]  # oldest incomplete value
        g = self.groups.setdefault(key, {"count": count, "total_len": total_len, "parts": {}})
        if index < count and index not in g["parts"]:
            g["parts"][index] = (offset, data)
        if len(g["parts"]) == g["count"]:
            del self.groups[key]
            buf = bytearray()
            for i in sorted(g["parts"]):
                off, d = g["parts"][i]
                buf[off:off + len(d)] = d
            self._published(stream_id, ts, bytes(buf[:g["total_len"]]), g["count"])

    def _published(self, stream_id: int, ts: int, value: bytes, frames: int) -> None:
        st = self.streams.get(stream_id)
        if st is not None:
            st.received.append(value.hex())
            del st.received[:-16]
            st.res.value = value
        self.capture.write(dir="event", event="published", stream_id=stream_id, timestamp=ts,
                           frames=frames, known=st is not None, hex=value.hex())

    HANDLERS = {
        DISCOVER: on_discover, HELLO: on_hello, HEARTBEAT: on_heartbeat,
        SESSION_CLOSE: on_session_close, NODE_TYPES: on_node_types, NODES: on_nodes,
        TIME_SYNC: on_time_sync, TIME_OFFSET: on_time_offset, GET: on_get, SET: on_set,
        PUBLISH_OPEN: on_publish_open, SUBSCRIBE: on_subscribe, STREAM_CANCEL: on_cancel,
        STREAM_DATA: on_stream_data, STREAM_FRAGMENT: on_stream_fragment,
    }
