"""ConnectOptions: values, conversions, repr and deletion."""
import re

import numpy as np
import pytest

import kivo_sdk as k

DEFAULT_REPR = ("ConnectOptions(timeout_ms=1000, retry_count=3, enable_bridge=true, "
                "auto_time_sync_interval_ms=Some(30000))")


@pytest.mark.parametrize("kwargs, text", [
    ({}, DEFAULT_REPR),
    ({"auto_time_sync_interval_ms": None, "enable_bridge": False},
     "ConnectOptions(timeout_ms=1000, retry_count=3, enable_bridge=false, "
     "auto_time_sync_interval_ms=None)"),
    ({"timeout_ms": 65535, "retry_count": 0, "enable_bridge": np.True_,
      "auto_time_sync_interval_ms": 2**64 - 1},
     "ConnectOptions(timeout_ms=65535, retry_count=0, enable_bridge=true, "
     "auto_time_sync_interval_ms=Some(18446744073709551615))"),
    ({"timeout_ms": np.uint16(7), "auto_time_sync_interval_ms": 0},
     "ConnectOptions(timeout_ms=7, retry_count=3, enable_bridge=true, "
     "auto_time_sync_interval_ms=Some(0))"),
])
def test_values_and_repr(kwargs, text):
    o = k.ConnectOptions(**kwargs)
    assert repr(o) == text
    assert repr(k.ConnectOptions(*[getattr(o, f) for f in (
        "timeout_ms", "retry_count", "enable_bridge", "auto_time_sync_interval_ms")])) == text


@pytest.mark.parametrize("kwargs, error, text", [
    ({"timeout_ms": 70000}, OverflowError, "out of range integral type conversion attempted"),
    ({"retry_count": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"auto_time_sync_interval_ms": 2**64}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"timeout_ms": 1.5}, TypeError, "argument 'timeout_ms': 'float' object cannot be cast as 'int'"),
    ({"timeout_ms": None}, TypeError,
     "argument 'timeout_ms': 'NoneType' object cannot be cast as 'int'"),
    ({"enable_bridge": 1}, TypeError,
     "argument 'enable_bridge': 'int' object cannot be cast as 'PyBool'"),
    ({"nope": 1}, TypeError, None),
])
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error, match=None if text is None else "^" + re.escape(text) + "$"):
        k.ConnectOptions(**kwargs)


def test_properties_set_with_the_same_checks_and_refuse_deletion():
    o = k.ConnectOptions()
    o.timeout_ms = 5
    o.retry_count = True
    o.enable_bridge = False
    o.auto_time_sync_interval_ms = None
    assert repr(o) == ("ConnectOptions(timeout_ms=5, retry_count=1, enable_bridge=false, "
                       "auto_time_sync_interval_ms=None)")
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        o.retry_count = 65536
    with pytest.raises(TypeError, match="^'int' object cannot be cast as 'PyBool'$"):
        o.enable_bridge = 0
    for field in ("timeout_ms", "retry_count", "enable_bridge", "auto_time_sync_interval_ms"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(o, field)
    assert o.timeout_ms == 5 and o.auto_time_sync_interval_ms is None
    with pytest.raises(AttributeError):
        o.extra = 1
