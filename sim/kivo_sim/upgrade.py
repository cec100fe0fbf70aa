"""The device side of a firmware upgrade: erase, transfer, processing, reboot.

A device whose fixture has `upgrade_control`, `upgrade_data` and
`upgrade_status` runs this state machine. Prepare (SET `upgrade_control`,
action 1 and the size) erases; `upgrade_data` chunks must follow at the next
offset (the previous chunk again is accepted, any other offset fails with
code 4); Cancel (action 2) drops the upgrade back to Idle; after the last chunk the device processes the image and reboots,
dropping its link and coming back with a new session. Every state change is
stored as the `upgrade_status` value and pushed on its open subscriptions;
a new subscription gets the current status at once. The received image is
kept across reboots.

Knobs ({"cmd":"upgrade", ...}; the answer holds the state, the image and
the requests seen, and "requests": the control actions and chunks in the
order they came, as "prepare <size>", "cancel", "action <n>", "chunk <offset>"):
    erase_ms, erase_steps       erase duration and Erasing pushes (default 200 ms, 2)
    push_erasing                push Erasing at all (default true)
    process_ms                  Receiving 100 -> Upgrading 0, 50 -> the end (default 300)
    reboot_delay_ms, down_ms    Rebooting to link drop, and time down (null: never back)
    fail_erase                  code: the erase ends Failed with it
    erase_reboot                the device reboots in the middle of the erase
    late_acks, late_ms          the next N chunk acks leave late_ms late
    end                         after processing: "reboot" (default), "complete",
                                "fail" (code fail_code), "idle" (Idle for ever),
                                "undecodable" (a status that does not decode),
                                "silent" (silent from Upgrading on, never back)
    fail_code                   code of end "fail"
    after_reboot                {"state": S, "code": C|null}: status once back
    slave_records               [[bus, node, state, code], ...] for slave_upgrade_status
"""

from __future__ import annotations

from .wire import Reader, varint

IDLE, RECEIVING, UPGRADING, REBOOTING, FAILED, ERASING, READY, COMPLETED = range(8)
PREPARE, CANCEL = 1, 2
INVALID_ARGUMENT = 2
PATHS = ("upgrade_control", "upgrade_data", "upgrade_status")


def encode_status(state: int, progress: int, code: int | None) -> bytes:
    tail = b"\x00" if code is None else b"\x01" + varint(code)
    return varint(state) + bytes([progress & 0xFF]) + tail


class Upgrade:
    def __init__(self, dev) -> None:
        self.dev = dev
        self.knobs = {"erase_ms": 200, "erase_steps": 2, "push_erasing": True, "process_ms": 300,
                      "reboot_delay_ms": 50, "down_ms": 300, "fail_erase": None,
                      "erase_reboot": False, "late_acks": 0, "late_ms": 0, "end": "reboot",
                      "fail_code": 12, "after_reboot": {"state": IDLE, "code": None},
                      "slave_records": []}
        self.state, self.progress, self.code = IDLE, 0, None
        self.total = 0
        self.image = bytearray()
        self.next_offset = 0
        self.last_offset: int | None = None
        self.chunks: list[dict] = []
        self.prepares: list[int] = []
        self.bundles: list[str] = []
        self.requests: list[str] = []
        self.reboots = 0
        self.timers: list = []
        self.processing = False

    @staticmethod
    def present(fx) -> bool:
        return all(fx.by_path(p) is not None for p in PATHS)

    # --- status ---------------------------------------------------------------

    def set_status(self, state: int, progress: int = 0, code: int | None = None) -> None:
        self.state, self.progress, self.code = state, progress, code
        self.publish(encode_status(state, progress, code))

    def publish(self, value: bytes) -> None:
        res = self.dev.fx.by_path("upgrade_status")
        res.value = value
        for st in list(self.dev.streams.values()):
            if st.res is res and st.kind == "sub":
                self.dev.push(st, value)

    def on_subscribed(self, st) -> None:
        """A new status subscription hears the current status right behind its answer."""
        if st.res.full_path == "upgrade_status":
            self.dev.push(st, st.res.value or encode_status(self.state, self.progress, self.code))

    def later(self, ms: float, fn, *args) -> None:
        self.timers.append(self.dev.loop.call_later(max(0.0, ms) / 1000, fn, *args))

    def cancel_timers(self) -> None:
        for t in self.timers:
            t.cancel()
        self.timers.clear()

    # --- requests ---------------------------------------------------------------

    def handles(self, res) -> bool:
        return res.full_path in ("upgrade_control", "upgrade_data", "bundle_upgrade_control")

    def on_set(self, f, link, addr, res, value: bytes) -> None:
        """Answers a SET of one of the upgrade resources (maybe late)."""
        path = res.full_path
        status = 0
        delay = 0.0
        if path == "upgrade_control":
            status = self.control(value)
        elif path == "bundle_upgrade_control":
            self.bundles.append(value.hex())
        else:
            status = self.data(value)
            if self.knobs["late_acks"] > 0:
                self.knobs["late_acks"] -= 1
                delay = float(self.knobs["late_ms"])
        res.value = value
        if delay > 0:
            self.later(delay, self.dev.reply, f, link, addr, f.msg_type + 1, b"", status)
        else:
            self.dev.reply(f, link, addr, f.msg_type + 1, b"", status)

    def control(self, value: bytes) -> int:
        r = Reader(value)
        action = r.varint(32)
        total = r.varint(32)
        if action != PREPARE:
            self.requests.append("cancel" if action == CANCEL else f"action {action}")
            self.cancel_timers()
            self.set_status(IDLE)
            return 0
        self.prepares.append(total)
        self.requests.append(f"prepare {total}")
        self.cancel_timers()
        self.total, self.image, self.next_offset, self.last_offset = total, bytearray(), 0, None
        self.processing = False
        k = self.knobs
        if k["push_erasing"]:
            self.set_status(ERASING, 0)
        else:
            self.state, self.progress, self.code = ERASING, 0, None
        steps = max(1, int(k["erase_steps"]))
        for i in range(1, steps):
            if k["push_erasing"]:
                self.later(k["erase_ms"] * i / steps, self.set_status, ERASING, 100 * i // steps)
        if k["erase_reboot"]:
            self.later(k["erase_ms"] / 2, self.reboot, {"state": IDLE, "code": None})
        elif k["fail_erase"] is not None:
            self.later(k["erase_ms"], self.set_status, FAILED, 0, int(k["fail_erase"]))
        else:
            self.later(k["erase_ms"], self.set_status, READY, 100)
        return 0

    def data(self, value: bytes) -> int:
        r = Reader(value)
        total = r.varint(32)
        offset = r.varint(32)
        chunk = r.take(r.varint(32))
        is_last = r.u8() == 1
        self.chunks.append({"offset": offset, "size": len(chunk), "total_size": total,
                            "is_last": is_last})
        self.requests.append(f"chunk {offset}")
        if self.state == IDLE and offset == 0 and total > 0:
            # A device reset to Idle takes a first chunk as a fresh start.
            self.total, self.image, self.next_offset, self.last_offset = total, bytearray(), 0, None
            self.processing = False
        elif self.state not in (READY, RECEIVING):
            return INVALID_ARGUMENT
        if offset == self.next_offset:
            self.last_offset = offset
            self.next_offset = offset + len(chunk)
        elif offset != self.last_offset:
            self.set_status(FAILED, 0, 4)  # invalid offset
            return INVALID_ARGUMENT
        self.image[offset:offset + len(chunk)] = chunk
        done = 100 * self.next_offset // self.total if self.total else 100
        self.state, self.progress = RECEIVING, min(100, done)
        self.publish(encode_status(RECEIVING, self.progress, None))
        if is_last and not self.processing:
            self.process()
        return 0

    # --- processing and reboot ------------------------------------------------

    def process(self) -> None:
        k = self.knobs
        ms = float(k["process_ms"])
        self.processing = True
        self.cancel_timers()
        self.set_status(RECEIVING, 100)
        self.later(ms / 3, self.upgrading, 0)
        self.later(2 * ms / 3, self.upgrading, 50)
        self.later(ms, self.finish)

    def upgrading(self, progress: int) -> None:
        if self.dev.down:
            return
        self.set_status(UPGRADING, progress)
        if self.knobs["end"] == "silent":
            self.cancel_timers()
            self.dev.go_down(None)

    def finish(self) -> None:
        end = self.knobs["end"]
        if end == "complete":
            self.set_status(COMPLETED, 100)
        elif end == "fail":
            if self.dev.fx.by_path("slave_upgrade_status") is not None:
                self.slave_status()
            self.set_status(FAILED, 0, int(self.knobs["fail_code"]))
        elif end == "idle":
            self.set_status(IDLE, 0)
        elif end == "undecodable":
            self.publish(b"\x08\x00\x00")
        else:
            self.set_status(REBOOTING, 100)
            self.later(self.knobs["reboot_delay_ms"], self.reboot, self.knobs["after_reboot"])

    def slave_status(self) -> None:
        body = bytearray(b"\x00\x00\x00\x00")
        for bus, node, state, code in self.knobs["slave_records"]:
            body += bytes([bus, node, state, 0]) + int(code).to_bytes(2, "little")
        self.dev.fx.by_path("slave_upgrade_status").value = bytes(body)

    def reboot(self, after: dict) -> None:
        self.reboots += 1
        self.cancel_timers()
        after = after or {"state": IDLE, "code": None}
        state, code = int(after.get("state", IDLE)), after.get("code")
        # Back with the status it boots into, before anyone can ask.
        self.state, self.progress, self.code = state, 0, code
        self.dev.fx.by_path("upgrade_status").value = encode_status(state, 0, code)
        self.dev.go_down(self.knobs["down_ms"])

    def report(self) -> dict:
        return {"state": self.state, "progress": self.progress, "error_code": self.code,
                "image_hex": bytes(self.image).hex(), "chunks": self.chunks,
                "prepares": self.prepares, "bundles": self.bundles, "reboots": self.reboots,
                "requests": self.requests}

    def configure(self, cmd: dict) -> dict:
        for key in self.knobs:
            if key in cmd:
                self.knobs[key] = cmd[key]
        if "slave_records" in cmd and self.dev.fx.by_path("slave_upgrade_status") is not None:
            self.slave_status()
        return self.report()
