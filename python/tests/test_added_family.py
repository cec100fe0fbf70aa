"""The test family (sdk/devices/test_family/, in a module built with
KIVO_TEST_FAMILY, as the ASan tree's is) from Python: a connected device of
its kind becomes the family's class, whose accessor reads the family's
resource, and the family's parameter rules hold."""
from pathlib import Path

import pytest
from sim_devices import mgr, sim_options, sims  # noqa: F401
from waiting import eventually

import kivo_sdk as k

FIXTURE = (Path(__file__).resolve().parents[2] / "sdk" / "devices" / "test_family" / "tests"
           / "data" / "test_family_device.json")

pytestmark = pytest.mark.skipif(
    not hasattr(k, "KivoTestFamily"),
    reason="the module is built without the test family (KIVO_TEST_FAMILY, the ASan tree's)")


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
