"""The module surface against the class manifest."""
import re

import pytest

import kivo_sdk as k
from surface_manifest import BOUND, CLASSES

FUNCTIONS = ["set_log_level", "_log_python_crash", "_cleanup_callback_subscriptions"]
# The test family's classes, in a module built with it (the ASan tree's): not
# the product's surface (test_added_family.py tests them).
TEST_FAMILY = ["TestFamilyFramesResource", "KivoTestFamily"]


def split_top(text, sep=","):
    """Splits at `sep` outside parentheses."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        depth += ch == "("
        depth -= ch == ")"
        if ch == sep and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    return [p for p in (parts + [cur.strip()]) if p]


def members(spec):
    """(kind, name, arguments or None) for each member of a manifest row."""
    out = []
    for segment in split_top(spec, ";"):
        kind, _, items = segment.partition(" ")
        for item in split_top(items):
            suffix = {" (static)": " static", " (class method)": " class"}
            binding = next((v for k, v in suffix.items() if item.endswith(k)), "")
            item = re.sub(r" \((static|class method|settable:[^)]*)\)$", "", item)
            m = re.match(r"(\w+)(\((.*)\))?$", item)
            assert m, item
            out.append((kind + binding, m.group(1), m.group(3)))
    return out


def last_rows():
    rows = {}
    for row in CLASSES:
        if row is not None:
            rows[row[0]] = row
    return list(rows.values())


def test_all_lists_every_name_in_order():
    names = [row[0] if row else "KivoException" for row in CLASSES]
    product = [n for n in k.__all__ if n not in TEST_FAMILY]
    assert product == ["__version__", "KivoHandProfile"] + names + FUNCTIONS
    assert len(product) == 179
    for shared in ["IpResource", "JointCommandResource", "HandednessResource",
                   "JointCommandPublisher"]:
        assert product.count(shared) == 2


@pytest.mark.parametrize("row", last_rows(), ids=lambda r: r[0])
def test_class_identity(row):
    name, module, signature, doc, _ = row
    cls = getattr(k, name)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == module
    assert str(cls) == f"<class '{module}.{name}'>"
    assert cls.__text_signature__ == signature
    if doc is None:
        assert cls.__doc__ is None
    elif doc is not ...:
        assert cls.__doc__.split("\n\n")[0] == doc
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    if signature is None:
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("row", [r for r in last_rows() if r[0] in BOUND], ids=lambda r: r[0])
def test_bound_members(row):
    name, _, _, _, spec = row
    cls = getattr(k, name)
    for kind, member, args in members(spec):
        if kind == "generated":
            member = {"comparison": "__eq__"}.get(member, member)
        if member == "__new__":
            continue
        assert member in cls.__dict__, f"{name}.{member}"
        if kind == "methods":
            sig = cls.__dict__[member].__text_signature__
            assert sig == f"($self{', ' + args if args else ''})", f"{name}.{member}"
        if kind == "methods static":
            sig = getattr(cls, member).__text_signature__
            assert sig == f"({args or ''})", f"{name}.{member}"
        if kind == "methods class":
            sig = getattr(cls, member).__text_signature__
            assert sig == f"($cls{', ' + args if args else ''})", f"{name}.{member}"


def test_shared_names_hold_the_later_class():
    assert k.JointCommandPublisher.__doc__.startswith(
        "Convenience wrapper around the `joint_command` PUB stream.")
    assert k.HandednessResource.__doc__.startswith("Handedness resource (device-level, GET only).")
    assert k.IpResource.__doc__.endswith("Path: ip_address")
    assert k.JointCommandResource.__doc__.startswith("Whole-hand joint command stream")


def test_instances_take_no_new_attributes():
    with pytest.raises(AttributeError):
        k.Handedness.Left.extra = 1
