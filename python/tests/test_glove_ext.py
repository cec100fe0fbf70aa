"""KivoGlove's calibration arguments and runs, and its on-demand time sync, against
the simulated glove."""

import json
import math
import warnings

import pytest
from sim_devices import GET, SET, SUBSCRIBE, connect, mgr, sims  # noqa: F401
from waiting import eventually

import kivo_sdk as k

BAD_TIMEOUT = "^timeout_s must be a finite positive number$"
CHOICES = ("hand_profile must be KivoHandProfile.KIVO_HAND, KivoHandProfile.KIVO_HAND_2, "
           "'kivohand', 'kivohand2', or None")


@pytest.fixture
def glove(sims, mgr):  # noqa: F811
    sim = sims("glove")
    return sim, connect(mgr, sim, "glove")


def sent(sim):
    return tuple(sim.received(code) for code in (GET, SET, SUBSCRIBE))


def test_calibrate_arguments_are_checked_before_anything_starts(glove):
    sim, g = glove
    # The connect subscribes to the device log in the background; that
    # subscription is no part of what the checks below may send.
    eventually(lambda: any(s["path"] == "log" for s in sim.cmd(cmd="state")["streams"]),
               "the device log's stream to open")
    before = sent(sim)
    for method in (g.calibrate, g.calibrate_blocking):
        for bad in (0, -1.0, math.inf, math.nan):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                with pytest.raises(ValueError, match=BAD_TIMEOUT):
                    method(timeout_s=bad, hand_profile="kivohand")
            assert caught == []
        with pytest.raises(ValueError, match="; got ") as e:
            method(hand_profile="KIVOHAND")
        assert str(e.value).startswith(CHOICES) and "KIVOHAND" in str(e.value)
        with pytest.raises(ValueError) as e:
            method(hand_profile=5)
        assert str(e.value) == CHOICES
        with pytest.raises(TypeError, match="^argument 'skip_constraints': "):
            method(skip_constraints=1)
        with pytest.raises(TypeError):
            method(False)  # keyword-only
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for profile in (k.KivoHandProfile.KIVO_HAND_2, "kivohand"):
                with pytest.raises(DeprecationWarning, match="^hand_profile is deprecated"):
                    method(hand_profile=profile)
    # No running event loop: asyncio's own error, after the checks.
    with pytest.raises(RuntimeError, match="no running event loop"):
        g.calibrate()
    with pytest.warns(DeprecationWarning):
        with pytest.raises(RuntimeError, match="no running event loop"):
            g.calibrate(hand_profile=k.KivoHandProfile.KIVO_HAND)
    assert sent(sim) == before
    assert g.calibrate.__doc__.startswith(
        "Run Kivo Glove IK calibration and return the calibration summary.")
    assert g.calibrate_blocking.__text_signature__ == (
        "($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, on_feedback=None)")


def test_the_default_user_cannot_calibrate(glove):
    _, g = glove
    with pytest.raises(k.KivoException, match="Default SDK user cannot run calibrate"):
        g.calibrate_blocking(timeout_s=30)


def test_blocking_calibration_times_out_with_other_threads_running(glove, mgr, runs_beside):
    # A real user: the run then waits for stable poses the simulated glove
    # never holds, until its deadline.
    _, g = glove
    mgr.switch_user(mgr.create_user("Calibrating")["user_id"])
    try:
        with pytest.raises(TimeoutError, match="^calibrate timed out$"):
            runs_beside(g.calibrate_blocking, timeout_s=0.5)
    finally:
        mgr.switch_to_default_user()


def streams_open(sim):
    return sorted(s["path"] for s in sim.cmd(cmd="state")["streams"])


@pytest.mark.asyncio
async def test_a_calibration_dropped_unawaited_stops_and_closes_its_stream(glove, mgr):
    sim, g = glove
    mgr.switch_user(mgr.create_user("Calibrating")["user_id"])
    try:
        running = g.calibrate(timeout_s=600)
        eventually(lambda: "emf_raw_data" in streams_open(sim), "the calibration's stream")
        del running
        eventually(lambda: "emf_raw_data" not in streams_open(sim), "its stream to close")
    finally:
        mgr.switch_to_default_user()


def test_sync_time_against_a_skewed_clock(glove):
    sim, g = glove
    sim.cmd(cmd="time", skew_us=2_000_000)
    first = g.sync_time()
    assert type(first) is k.TimeSyncResult
    assert abs(first.offset_us + 2_000_000) <= first.round_trip_us + 5_000
    assert sim.cmd(cmd="state")["offset_us"] == first.offset_us
    assert repr(first) == (f"TimeSyncResult(offset_us={first.offset_us}, "
                           f"round_trip_us={first.round_trip_us}, "
                           f"synced_at_us={first.synced_at_us})")
    # The device applied the first correction: the second one adds to it.
    sim.cmd(cmd="time", skew_us=3_000_000)
    second = g.sync_time()
    assert abs(second.offset_us + 3_000_000) <= second.round_trip_us + 5_000
    assert second.synced_at_us > first.synced_at_us
    g.disconnect()
    with pytest.raises(k.KivoException, match="^Device disconnected$"):
        g.sync_time()


def test_sync_time_is_refused_on_the_device_library(tmp_path, _isolated_home):
    from test_hand_native import BUS, run_py

    bus_file = tmp_path / "bus.json"
    bus_file.write_text(json.dumps(BUS))
    out = run_py("""
        import kivo_sdk as k

        m = k.SdkManager.instance()
        m.connect(address="usb:0483:2000:KH-1", device_name="hand",
                  options=k.ConnectOptions(enable_bridge=False))
        try:
            k.KivoGlove(m.get_device("hand")).sync_time()
        except k.KivoException as e:
            print(e)
        m.disconnect_all()
    """, _isolated_home, bus_file)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "Unsupported operation: sync_time is not supported on CppNative backend"]
