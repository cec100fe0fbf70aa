"""The global static-transforms resource without a device that provides it."""
import re

import pytest

import kivo_sdk as k

NOT_FOUND = "Path not found: tf_static"


@pytest.mark.parametrize("call", [
    lambda r: r.subscribe_with_callback(print),
    lambda r: r.subscribe_with_callback(callback=print, on_error=print),
    lambda r: r.subscribe(),
], ids=["callback", "callback_on_error", "subscribe"])
def test_tf_static_without_provider(call):
    resource = k.SdkManager.instance().tf_static()
    assert type(resource) is k.TfStaticResource
    with pytest.raises(k.KivoException, match=re.escape(NOT_FOUND)):
        call(resource)


def test_tf_static_callback_arguments():
    resource = k.SdkManager.instance().tf_static()
    with pytest.raises(TypeError):
        resource.subscribe_with_callback()
    with pytest.raises(TypeError):
        resource.subscribe_with_callback(print, colour="red")
