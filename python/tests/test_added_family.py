"""The test family (sdk/families/test_family/, in a module built with
KIVO_TEST_FAMILY, as the ASan tree's is) from Python: a connected device of
its kind becomes the family's class, whose accessor reads the family's
resource, and the family's parameter rules hold. And it enters the tree only
at the places the developer guide lists for a new hand type."""
import os
import re
from pathlib import Path

import pytest
from sim_devices import mgr, sim_options, sims  # noqa: F401
from waiting import eventually

import kivo_sdk as k

ROOT = Path(__file__).resolve().parents[2]
FIXTURE = ROOT / "sdk" / "families" / "test_family" / "tests" / "data" / "test_family_device.json"
GUIDE = "docs/developer-guide.md"

needs_family = pytest.mark.skipif(
    not hasattr(k, "KivoTestFamily"),
    reason="the module is built without the test family (KIVO_TEST_FAMILY, the ASan tree's)")

# Every file outside the family's own that names it or its switch: the places
# the developer guide lists for a new hand type, then those of the switch itself
# (the guide among them) and the test that leaves the family's classes out of
# the product surface.
LISTED = {"core/frame/device_kind.hpp", "sdk/families/CMakeLists.txt",
          "sdk/families/registry/tests/registry_test.cpp"}
SWITCH = {"CMakePresets.json", GUIDE, "python/tests/test_surface.py"}
OWN = ("sdk/families/test_family/", "python/test_family/bind_test_family.cpp", "python/tests/test_added_family.py")
MENTION = re.compile(r"KIVO_TEST_FAMILY|TestFamily|test_family")


def test_the_family_enters_only_where_the_guide_says():
    found = set()
    for folder, dirs, files in os.walk(ROOT):
        # Build trees, hidden and installed folders are no part of the sources.
        dirs[:] = [d for d in dirs if not (d.startswith((".", "build")) and Path(folder) == ROOT)
                   and not d.startswith(".") and d not in ("node_modules", "__pycache__")]
        for name in files:
            rel = (Path(folder) / name).relative_to(ROOT).as_posix()
            if rel.startswith(OWN):
                continue
            try:
                text = (ROOT / rel).read_text(encoding="utf-8")
            except (UnicodeDecodeError, OSError):
                continue
            if MENTION.search(text):
                found.add(rel)
    assert found == LISTED | SWITCH
    guide = (ROOT / GUIDE).read_text(encoding="utf-8")
    section = guide[guide.index("So adding a hand type touches:"):guide.index("The second hand")]
    for place in sorted(LISTED) + ["python/<family>/bind_<family>.cpp", "sdk/families/<family>/"]:
        assert f"`{place}`" in section, place


@needs_family
def test_a_device_of_the_family_is_its_class_and_reads_its_resource(sims, mgr):
    sim = sims(kind=None, fixture=FIXTURE)
    dev = mgr.connect(address=sim.address, device_name="tf", options=sim_options())
    assert type(dev) is k.KivoTestFamily
    assert (dev.device_name, dev.serial_number) == ("tf", "TFAM-SIM-0001")

    frames = dev.frames()
    assert type(frames) is k.TestFamilyFramesResource
    sub = frames.subscribe()
    eventually(lambda: any(s["path"] == "test_sub" for s in sim.cmd(cmd="state")["streams"]),
               "the device's test_sub stream to open")
    sim.cmd(cmd="push", path="test_sub", hex="000102")
    value = eventually(sub.recv, "a frame of the family's resource")
    assert (value.header.seq, bytes(value.data)) == (1, b"\x00\x01\x02")

    # Its parameter rules: the one path it accepts is kept, any other is refused.
    dev.set("test_family.label", "left")
    assert dev.get("test_family.label") == "left"
    with pytest.raises(k.KivoException):
        dev.set("test_family.other", "x")
