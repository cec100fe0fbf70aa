#!/usr/bin/env python3
"""Loopback firmware API for the tests: firmware_api_fixture.py SCRIPT.json

SCRIPT maps request paths (with query) to replies:
  {"/v1/firmwares?sn=DEV1": {"status": 200, "body": "...", "body_file": "...",
                             "hold": false, "drop": false}}
Unknown paths get 404. Prints the port on stdout, then serves until stdin
closes. Control paths: /__count (requests served so far, control paths not
counted) and /__release (lets held requests answer)."""
import http.server
import json
import os
import sys
import threading

script = json.load(open(sys.argv[1]))
lock = threading.Lock()
count = 0
release = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global count
        if self.path == "/__count":
            with lock:
                self.reply(200, str(count).encode())
            return
        if self.path == "/__release":
            release.set()
            self.reply(200, b"ok")
            return
        with lock:
            count += 1
        entry = script.get(self.path)
        if entry is None:
            self.reply(404, b"{}")
            return
        if entry.get("hold"):
            release.wait()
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


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
os._exit(0)
