#!/usr/bin/env python3
"""Loopback HTTP API for the tests: firmware_api_fixture.py SCRIPT.json

SCRIPT maps request paths (with query) to replies:
  {"/v1/firmwares?sn=DEV1": {"status": 200, "body": "...", "body_file": "...",
                             "hold": false, "drop": false}}
A reply may instead hold "replies": a list of such replies, used one per
request in order, the last one repeating. A reply with "close": true hangs
up without answering. Unknown paths get 404. GET and POST are both served;
POST requests are recorded. Prints the port on stdout, then serves until
stdin closes. Control paths (not counted): /__count (requests served so
far), /__release (lets held requests answer) and /__posts (the recorded
POSTs as a JSON list of {"path", "content_type", "body", "pairs"}, where
"pairs" is the body read by json with object_pairs_hook=list, so that every
object shows its keys in order as [key, value] pairs; null if it is no JSON)."""
import http.server
import json
import os
import socket
import sys
import threading

script = json.load(open(sys.argv[1]))
lock = threading.Lock()
count = 0
used = {}
posts = []
release = threading.Event()


def next_reply(path):
    entry = script.get(path)
    if entry is None or "replies" not in entry:
        return entry
    with lock:
        n = used.get(path, 0)
        used[path] = n + 1
    replies = entry["replies"]
    return replies[min(n, len(replies) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self):
        if self.path == "/__count":
            with lock:
                self.reply(200, str(count).encode())
        elif self.path == "/__release":
            release.set()
            self.reply(200, b"ok")
        elif self.path == "/__posts":
            with lock:
                self.reply(200, json.dumps(posts).encode())
        else:
            return False
        return True

    def serve(self):
        global count
        with lock:
            count += 1
        entry = next_reply(self.path)
        if entry is None:
            self.reply(404, b"{}")
            return
        if entry.get("hold"):
            release.wait()
        if entry.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        body = entry.get("body", "").encode()
        if "body_file" in entry:
            body = open(entry["body_file"], "rb").read()
        if entry.get("drop"):
            # Promise the whole body, send half of it, then hang up.
            self.send_response(entry.get("status", 200))
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(entry.get("status", 200), body)

    def do_GET(self):
        if not self.control():
            self.serve()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            pairs = json.loads(body, object_pairs_hook=list)
        except ValueError:
            pairs = None
        with lock:
            posts.append({"path": self.path, "content_type": self.headers.get("Content-Type"),
                          "body": body.decode("utf-8", "replace"), "pairs": pairs})
        self.serve()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
os._exit(0)
