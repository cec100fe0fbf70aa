"""Python started in a network namespace of its own, where only loopback exists: a scan's
UDP broadcast and Zenoh's multicast scouting there never leave the machine."""

import shutil
import subprocess
import sys

import pytest

# Loopback with an address that takes the broadcast and a route that takes multicast.
LOOPBACK = ("ip link set lo up && ip link set lo multicast on && ip addr add 192.0.2.1/24 dev lo"
            " && ip route add 224.0.0.0/4 dev lo")


def run_python(args, setup=LOOPBACK, **kwargs):
    """subprocess.run of `python args...` in a new network namespace after `setup`;
    skips the test where namespaces are refused."""
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        pytest.skip("network namespaces not allowed here")
    return subprocess.run(["unshare", "-rn", "sh", "-c", f'{setup} && exec "$0" "$@"',
                           sys.executable, *args], **kwargs)
