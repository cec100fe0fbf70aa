"""The record table: its rows, fields and type references, read from
records.toml and checked (`load_table`). gen_records.py's emitters walk the
checked `Table`. Standard library only.
"""

from __future__ import annotations

import json
import re
import tomllib
from dataclasses import dataclass, field


class TableError(Exception):
    """A fault in the record table; the message names the row."""


# Primitive field types: C++ type and whether the JSON schema bounds it below.
PRIMITIVES = {
    "u8": "std::uint8_t",
    "u16": "std::uint16_t",
    "u32": "std::uint32_t",
    "u64": "std::uint64_t",
    "i8": "std::int8_t",
    "i16": "std::int16_t",
    "i32": "std::int32_t",
    "i64": "std::int64_t",
    "f32": "float",
    "f64": "double",
    "bool": "bool",
}

CPP_KEYWORDS = set(
    """alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
    char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
    co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
    extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
    nullptr operator or or_eq private protected public register reinterpret_cast requires return
    short signed sizeof static static_assert static_cast struct switch template this thread_local
    throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
    xor xor_eq""".split()
)

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
MODULE = re.compile(r"[a-z_][a-z0-9_]*\Z")
GROUPS = ("A", "B", "C", "none")
KINDS = ("scalar", "record", "enum", "generic")
ROW_KEYS = {
    "scalar": {"kind", "name", "id", "type", "schema_name", "display", "group"},
    "record": {"kind", "name", "id", "module", "path", "group", "count", "fields", "doc",
               "field_docs", "notes", "defaults", "decl"},
    "enum": {"kind", "name", "module", "path", "doc", "variants"},
    "generic": {"kind", "name", "module", "path", "params", "default_param", "count", "fields",
                "doc", "notes"},
}
TYPE_PATH_ROOT = "kivo_core::schemas::"
GENERIC_PARAM = "T"


@dataclass(frozen=True)
class TypeRef:
    """A field type. kind: prim, string, vec, array, option, named, param."""

    kind: str
    name: str = ""  # primitive or named type
    elem: TypeRef | None = None
    size: int = 0  # array length
    arg: str = ""  # generic argument (a primitive), e.g. Quaternion<f32>

    def text(self) -> str:
        if self.kind in ("prim", "named") and not self.arg:
            return self.name
        if self.kind == "named":
            return f"{self.name}<{self.arg}>"
        if self.kind == "string":
            return "string"
        if self.kind == "param":
            return GENERIC_PARAM
        if self.kind == "array":
            return f"array<{self.elem.text()},{self.size}>"
        return f"{self.kind}<{self.elem.text()}>"


def parse_type(text: str) -> TypeRef:
    """Parses a field type such as "vec<array<f32,3>>"; raises ValueError."""
    ref, rest = _parse_type(text.replace(" ", ""))
    if rest:
        raise ValueError(f"trailing text {rest!r}")
    return ref


def _parse_type(s: str) -> tuple[TypeRef, str]:
    m = re.match(r"[A-Za-z_][A-Za-z0-9_]*", s)
    if not m:
        raise ValueError(f"expected a type at {s!r}")
    head, s = m.group(0), s[m.end():]
    if not s.startswith("<"):
        if head in PRIMITIVES:
            return TypeRef("prim", head), s
        if head == "string":
            return TypeRef("string"), s
        if head == GENERIC_PARAM:
            return TypeRef("param"), s
        if head in ("vec", "array", "option"):
            raise ValueError(f"{head} needs an element type")
        return TypeRef("named", head), s
    inner, s = _parse_type(s[1:])
    if head == "array":
        m = re.match(r",([0-9]+)>", s)
        if not m or int(m.group(1)) == 0:
            raise ValueError("array needs a length above 0")
        return TypeRef("array", elem=inner, size=int(m.group(1))), s[m.end():]
    if not s.startswith(">"):
        raise ValueError(f"expected '>' at {s!r}")
    s = s[1:]
    if head in ("vec", "option"):
        return TypeRef(head, elem=inner), s
    if inner.kind != "prim":
        raise ValueError(f"generic argument of {head} must be a primitive")
    return TypeRef("named", head, arg=inner.name), s


@dataclass
class Field:
    name: str
    type: TypeRef
    doc: str = ""  # the schema's description of the field; empty for most
    default: str = ""  # JSON text, empty when the field has no default
    note: str = ""  # what a reader of the value needs: meaning, unit, frame, element order


@dataclass
class Row:
    index: int  # 1-based position in the table
    kind: str
    name: str
    id: int | None = None
    module: str = ""
    path: str = ""  # type path without the generic argument
    group: str = "none"
    doc: str = ""
    fields: list[Field] = field(default_factory=list)
    decl: list[str] = field(default_factory=list)
    variants: list[tuple[str, str]] = field(default_factory=list)
    params: list[str] = field(default_factory=list)
    default_param: str = ""
    # scalar rows
    scalar_type: TypeRef | None = None
    schema_name: str = ""
    display: str = ""

    @property
    def label(self) -> str:
        return f"row {self.index} ({self.name})"


@dataclass
class Table:
    rows: list[Row]
    by_name: dict[str, Row]

    def id_rows(self) -> list[Row]:
        """Rows with an id, in ALL_SCHEMA_TYPE_IDS order."""
        return [r for r in self.rows if r.id is not None]

    def scalar_for(self, prim: str) -> Row:
        return next(r for r in self.rows if r.kind == "scalar" and r.scalar_type == TypeRef("prim", prim))

    def decl_order(self) -> list[Row]:
        """Enums, generics and records, each after every type it holds by value."""
        done: set[str] = set()
        out: list[Row] = []

        def visit(row: Row, stack: list[str]) -> None:
            if row.name in done:
                return
            if row.name in stack:
                raise TableError(f"{row.label}: holds itself through {' -> '.join(stack)}")
            for f in row.fields:
                for dep in named_types(f.type):
                    visit(self.by_name[dep], stack + [row.name])
            done.add(row.name)
            out.append(row)

        for row in self.rows:
            if row.kind != "scalar":
                visit(row, [])
        return out


def named_types(ref: TypeRef) -> list[str]:
    if ref.kind == "named":
        return [ref.name]
    if ref.elem is not None:
        return named_types(ref.elem)
    return []


def load_table(text: str) -> Table:
    """Parses and checks the table text; raises TableError naming the row."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise TableError(f"records table: {e}") from e
    unknown = set(data) - {"type"}
    if unknown:
        raise TableError(f"records table: unknown top-level keys {sorted(unknown)}")
    rows = [_load_row(i + 1, raw) for i, raw in enumerate(data.get("type", []))]

    by_name: dict[str, Row] = {}
    by_id: dict[int, Row] = {}
    for row in rows:
        if row.name in by_name:
            raise TableError(f"{row.label}: duplicate name, first in {by_name[row.name].label}")
        by_name[row.name] = row
        if row.id is not None:
            if row.id in by_id:
                raise TableError(f"{row.label}: duplicate id 0x{row.id:04X}, first in {by_id[row.id].label}")
            by_id[row.id] = row
    table = Table(rows, by_name)
    for row in rows:
        _check_types(table, row)
    table.decl_order()  # refuses cycles
    return table


def _load_row(index: int, raw: dict) -> Row:
    name = raw.get("name")
    label = f"row {index} ({name})"
    if not isinstance(name, str) or not name:
        raise TableError(f"row {index}: missing name")
    kind = raw.get("kind")
    if kind not in KINDS:
        raise TableError(f"{label}: kind must be one of {', '.join(KINDS)}")
    extra = set(raw) - ROW_KEYS[kind]
    if extra:
        raise TableError(f"{label}: unknown keys {sorted(extra)}")
    row = Row(index, kind, name)

    rid = raw.get("id")
    if rid is not None:
        if kind not in ("scalar", "record"):
            raise TableError(f"{label}: a {kind} has no id")
        if not isinstance(rid, int) or isinstance(rid, bool) or not 0 < rid <= 0xFFFF:
            raise TableError(f"{label}: id must be a number from 0x0001 to 0xFFFF")
        row.id = rid
    elif kind == "scalar":
        raise TableError(f"{label}: missing id")

    group = raw.get("group", "none")
    if group not in GROUPS:
        raise TableError(f"{label}: group must be one of {', '.join(GROUPS)}")
    if row.id is None and group != "none":
        raise TableError(f"{label}: a type without id has no codec group")
    if row.id is not None and "group" not in raw:
        raise TableError(f"{label}: missing group")
    row.group = group
    row.doc = _text(raw, "doc", label)

    if kind == "scalar":
        if not all(isinstance(raw.get(k), str) and raw.get(k) for k in ("type", "schema_name", "display")):
            raise TableError(f"{label}: a scalar needs type, schema_name and display")
        try:
            row.scalar_type = parse_type(raw["type"])
        except ValueError as e:
            raise TableError(f"{label}: unknown type {raw['type']!r}: {e}") from e
        if row.scalar_type.kind not in ("prim", "string", "vec") or (
            row.scalar_type.kind == "vec" and row.scalar_type.elem.kind != "prim"
        ):
            raise TableError(f"{label}: a scalar is a primitive, string or vec of a primitive")
        row.schema_name = raw["schema_name"]
        row.display = raw["display"]
        return row

    if not IDENT.match(name):
        raise TableError(f"{label}: name is not an identifier")
    module = raw.get("module")
    if not isinstance(module, str) or not MODULE.match(module):
        raise TableError(f"{label}: missing module")
    row.module = module
    path = raw.get("path", f"generated::{module}")
    if not isinstance(path, str) or not path:
        raise TableError(f"{label}: path must be a text")
    row.path = f"{TYPE_PATH_ROOT}{path}::{name}"

    if kind == "enum":
        variants = raw.get("variants")
        if not isinstance(variants, list) or not variants:
            raise TableError(f"{label}: an enum needs variants")
        seen = set()
        for v in variants:
            if (not isinstance(v, list) or len(v) != 2 or not all(isinstance(x, str) for x in v)
                    or not IDENT.match(v[0])):
                raise TableError(f"{label}: a variant is [name, doc]")
            if v[0] in seen:
                raise TableError(f"{label}: duplicate variant {v[0]}")
            seen.add(v[0])
            row.variants.append((v[0], v[1]))
        return row

    if kind == "generic":
        params = raw.get("params")
        if not isinstance(params, list) or not params or any(p not in ("f32", "f64") for p in params):
            raise TableError(f"{label}: params must list f32 and/or f64")
        row.params = params
        row.default_param = raw.get("default_param", "")
        if row.default_param not in params:
            raise TableError(f"{label}: default_param must be one of the params")

    fields = raw.get("fields")
    if not isinstance(fields, list) or not fields:
        raise TableError(f"{label}: missing fields")
    docs = raw.get("field_docs", {})
    notes = raw.get("notes", {})
    defaults = raw.get("defaults", {})
    names = set()
    for f in fields:
        if not isinstance(f, list) or len(f) != 2 or not all(isinstance(x, str) for x in f):
            raise TableError(f"{label}: a field is [name, type], got {f!r}")
        fname, ftype = f
        if not IDENT.match(fname) or fname in CPP_KEYWORDS:
            raise TableError(f"{label}: field name {fname!r} is not usable in C++")
        if fname in names:
            raise TableError(f"{label}: duplicate field {fname}")
        names.add(fname)
        try:
            ref = parse_type(ftype)
        except ValueError as e:
            raise TableError(f"{label}: unknown type {ftype!r} of field {fname}: {e}") from e
        default = ""
        if fname in defaults:
            default = json.dumps(defaults[fname])
        doc = docs.get(fname, "")
        note = notes.get(fname, doc)
        if not isinstance(doc, str) or not isinstance(note, str):
            raise TableError(f"{label}: doc and note of {fname} must be texts")
        # Every field says what it holds: its note becomes the Python attribute's
        # docstring (python/values/gen_bindings.py).
        if not note.strip():
            raise TableError(f"{label}: field {fname} has no note (notes, or field_docs)")
        row.fields.append(Field(fname, ref, doc, default, note))
    for key, mapping in (("field_docs", docs), ("notes", notes), ("defaults", defaults)):
        stray = set(mapping) - names
        if stray:
            raise TableError(f"{label}: {key} names unknown fields {sorted(stray)}")
    count = raw.get("count")
    if count is not None and count != len(row.fields):
        raise TableError(f"{label}: count is {count} but {len(row.fields)} fields are listed")
    decl = raw.get("decl", [])
    if not isinstance(decl, list) or not all(isinstance(d, str) for d in decl):
        raise TableError(f"{label}: decl is a list of texts")
    row.decl = decl
    return row


def _text(raw: dict, key: str, label: str) -> str:
    value = raw.get(key, "")
    if not isinstance(value, str):
        raise TableError(f"{label}: {key} must be a text")
    return value


def _check_types(table: Table, row: Row) -> None:
    for f in row.fields:
        _check_ref(table, row, f, f.type)
        if f.default and f.type.kind != "prim":
            raise TableError(f"{row.label}: only a primitive field has a default ({f.name})")


def _check_ref(table: Table, row: Row, f: Field, ref: TypeRef) -> None:
    bad = f"{row.label}: unknown type {f.type.text()!r} of field {f.name}"
    if ref.kind == "param" and row.kind != "generic":
        raise TableError(bad)
    if ref.kind == "named":
        target = table.by_name.get(ref.name)
        if target is None or target.kind == "scalar":
            raise TableError(bad)
        if (target.kind == "generic") != bool(ref.arg):
            raise TableError(bad)
        if ref.arg and ref.arg not in target.params:
            raise TableError(bad)
    if ref.elem is not None:
        _check_ref(table, row, f, ref.elem)
