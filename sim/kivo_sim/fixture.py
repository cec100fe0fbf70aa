"""Device fixtures: identity, node types with their resources, nodes, values."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path

from . import hand2
from .glove_physics import GlovePhysics
from .values import FORMATS, HAND_GENS, POSTCARD, Generator, encode_value

ACCESS_BITS = {"get": 1, "set": 2, "sub": 4, "pub": 8, "exec": 16}

# Device type codes reported by DISCOVER, by kind name.
KINDS = {"glove": 1, "hand2": 2, "hand": 3, "example": 254}


def parse_access(v) -> int:
    if isinstance(v, int):
        return v
    bits = 0
    for word in str(v).replace("|", ",").split(","):
        word = word.strip()
        if word:
            bits |= ACCESS_BITS[word]
    return bits


@dataclass
class ResourceInfo:
    resource_id: int
    path: str
    access: int
    schema_id: int
    priority: int = 0
    internal: bool = False
    fmt: int = POSTCARD
    value: object = None          # fixture value (typed JSON or {"hex": ...})
    status: int = 0               # status answered to GET/SET/SUBSCRIBE, 0 = normal
    stream: dict | None = None    # periodic stream values
    stream_id: int | None = None  # fixed stream id, else one is assigned
    script: list | None = None    # values served one per GET, the last one staying
    chunks: dict | None = None    # chunked transfer answered from a request resource


@dataclass
class Node:
    node_id: int
    type_id: int
    path: str
    values: dict = field(default_factory=dict)  # resource path -> fixture value


@dataclass
class Resource:
    """One (node, resource) pair with its live value."""
    node: Node
    info: ResourceInfo
    value: bytes
    generator: Generator | None
    script: list = field(default_factory=list)  # encoded values still to serve by GET

    @property
    def full_path(self) -> str:
        n, r = self.node.path.lstrip("/"), self.info.path.lstrip("/")
        if not n:
            return r
        if not r:
            return n
        return f"{n}/{r}"


@dataclass
class Fixture:
    kind: str = "example"
    device_type: int = KINDS["example"]
    serial: str = "SIM-0001"
    firmware: tuple = (1, 0, 0)
    node_types: list = field(default_factory=list)  # [(type_id, [ResourceInfo])]
    nodes: list = field(default_factory=list)       # [Node]
    resources: list = field(default_factory=list)   # [Resource] in build order
    physics: object = None  # the worn hand of a glove fixture with a "hand" section

    def find(self, node_id: int, resource_id: int) -> Resource | None:
        for r in self.resources:
            if r.node.node_id == node_id and r.info.resource_id == resource_id:
                return r
        return None

    def by_path(self, path: str) -> Resource | None:
        path = path.lstrip("/")
        for r in self.resources:
            if r.full_path == path:
                return r
        return None


def set_serial(fx: Fixture, serial: str) -> None:
    """Another serial number: answered to DISCOVER and by the "serial_number" resource."""
    fx.serial = serial
    res = fx.by_path("serial_number")
    if res is not None:
        res.value = encode_value(res.info.schema_id, serial, res.info.fmt)


def _resource_info(d: dict) -> ResourceInfo:
    return ResourceInfo(
        resource_id=int(d["resource_id"]),
        path=d.get("path", ""),
        access=parse_access(d.get("access", "get")),
        schema_id=int(d.get("schema_id", 0)),
        priority=int(d.get("priority", 0)),
        internal=bool(d.get("internal", False)),
        fmt=FORMATS[d.get("format", "postcard").lower()],
        value=d.get("value"),
        status=int(d.get("status", 0)),
        stream=d.get("stream"),
        stream_id=d.get("stream_id"),
        script=d.get("script"),
        chunks=d.get("chunks"),
    )


def load(path: str | Path) -> Fixture:
    return from_dict(json.loads(Path(path).read_text()))


def from_dict(doc: dict) -> Fixture:
    dev = doc.get("device", {})
    kind = dev.get("kind", "example")
    fx = Fixture(
        kind=kind,
        device_type=int(dev.get("device_type", KINDS.get(kind, 0))),
        serial=dev.get("serial", "SIM-0001"),
        firmware=tuple(dev.get("firmware", [1, 0, 0])),
    )
    if "hand" in doc:
        fx.physics = GlovePhysics(fx, doc["hand"])
    for nt in doc.get("node_types", []):
        fx.node_types.append((int(nt["type_id"]), [_resource_info(r) for r in nt.get("resources", [])]))
    for i, n in enumerate(doc.get("nodes", [])):
        fx.nodes.append(Node(int(n["node_id"]), int(n["type_id"]), n.get("path", ""), n.get("values", {})))
    merged: dict[int, list[ResourceInfo]] = {}
    for type_id, infos in fx.node_types:
        held = merged.setdefault(type_id, [])
        ids = {r.resource_id for r in held}
        held.extend(r for r in infos if r.resource_id not in ids)
    for index, node in enumerate(fx.nodes):
        for info in merged.get(node.type_id, []):
            spec = node.values.get(info.path, info.value)
            value = b"" if spec is None else encode_value(info.schema_id, spec, info.fmt)
            gen = None
            if info.stream:
                stream = info.stream
                if stream.get("gen") in HAND_GENS and fx.physics is None:
                    raise ValueError(f"{info.path}: stream gen {stream['gen']} needs the "
                                     "fixture's \"hand\" section")
                if stream.get("gen") == "hand_imu" and "part" not in stream:
                    # One IMU type on several nodes: the node's last path segment names it.
                    stream = dict(stream, part=node.path.rstrip("/").rsplit("/", 1)[-1])
                gen = Generator(stream, info.schema_id, info.fmt, phase=0.7 * index,
                                physics=fx.physics)
            script = node.values.get(info.path + "#script", info.script) or []
            fx.resources.append(Resource(node, info, value, gen,
                                         [encode_value(info.schema_id, v, info.fmt) for v in script]))
    hand2.attach(fx)
    return fx
