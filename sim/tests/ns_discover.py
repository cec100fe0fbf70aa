"""Run inside a fresh network namespace by test_broadcast.py: broadcasts DISCOVER
from 192.0.2.1 to 255.255.255.255:50000 and prints what came back, as JSON."""

import json
import socket
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import SIM, frame, parse, vi  # noqa: E402

sim = subprocess.Popen(
    [sys.executable, str(SIM), "--udp", "0.0.0.0:0", "--broadcast", "0.0.0.0:50000",
     "--kind", "glove", *sys.argv[1:]],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
ready = json.loads(sim.stdout.readline())
reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
reply.bind(("0.0.0.0", 0))
reply.settimeout(5)
send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
send.bind(("192.0.2.1", 0))
send.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
send.sendto(frame(0x00, b"\x01" + vi(reply.getsockname()[1]), seq=1), ("255.255.255.255", 50000))
raw, src = reply.recvfrom(2048)
got = parse(raw)
print(json.dumps({"udp_port": ready["udp_port"], "src": list(src), "type": got["type"],
                  "seq": got["seq"], "payload": got["payload"].hex()}))
sim.stdin.close()
sim.wait(timeout=5)
