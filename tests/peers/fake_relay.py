#!/usr/bin/env python3
"""A relay server for tests.

The agent long-polls GET /agent/pull and posts its answers to POST /agent/answer. The test
scripts what the pulls get through POST /control/script (a JSON list of replies: {"status",
"body", "location"}; a pull with nothing scripted waits up to 0.5 s, then gets 204) and reads
back what the relay saw through GET /control/seen: every answer body and the Authorization
header of every request. An answer POST gets the status set by POST /control/answer-status.
Prints the port it listens on, then serves until killed.
"""
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Condition()
script = []
answers = []
auth = []
answer_status = [200]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Head and body go out as separate writes: without this, delayed acknowledgements
        # would add 40 ms to every exchange.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        if self.path == "/control/seen":
            with lock:
                seen = {"answers": answers, "auth": auth}
                self.reply(200, json.dumps(seen).encode())
            return
        if self.path.endswith("/agent/pull"):
            with lock:
                auth.append(self.headers.get("Authorization"))
                deadline = time.monotonic() + 0.5
                while not script and time.monotonic() < deadline:
                    lock.wait(deadline - time.monotonic())
                item = script.pop(0) if script else {"status": 204}
            headers = {"Location": item["location"]} if "location" in item else {}
            self.reply(item["status"], item.get("body", "").encode(), headers)
            return
        self.reply(404)

    def do_POST(self):
        data = self.body()
        if self.path == "/control/script":
            with lock:
                script.extend(json.loads(data))
                lock.notify_all()
            self.reply(200)
        elif self.path == "/control/submit":
            job = json.loads(data)
            with lock:
                script.append({"status": 200, "body": json.dumps(job)})
                lock.notify_all()
                deadline = time.monotonic() + 10
                found = None
                while found is None and time.monotonic() < deadline:
                    found = next((a for a in answers if a.get("id") == job["id"]), None)
                    if found is None:
                        lock.wait(deadline - time.monotonic())
            self.reply(200 if found else 504, json.dumps(found).encode() if found else b"")
        elif self.path == "/control/answer-status":
            answer_status[0] = int(data)
            self.reply(200)
        elif self.path.endswith("/agent/answer"):
            with lock:
                auth.append(self.headers.get("Authorization"))
                answers.append(json.loads(data))
                lock.notify_all()
            self.reply(answer_status[0])
        else:
            self.reply(404)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
