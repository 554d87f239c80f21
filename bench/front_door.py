#!/usr/bin/env python3
"""Front door under hostile clients: the latency of GET /api/status while (1) 300 clients send a
tool call and reset their connections, (2) 300 clients send a long tool call and never read,
(3) 64 viewers of /api/events never read while commands publish 100 KB events. Prints the
status latencies (median and worst of the probes) for each case, and the tool-call rate with and
without the stalled viewers. Talks to the agent at 127.0.0.1:PORT with TOKEN.

Usage: front_door.py PORT TOKEN
"""
import json
import socket
import statistics
import struct
import sys
import threading
import time

PORT = int(sys.argv[1])
TOKEN = sys.argv[2]


def request(method, target, body=""):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
    if body:
        head += f"Content-Length: {len(body.encode())}\r\n"
    return (head + "\r\n" + body).encode()


def tool_call(tool, arguments):
    return request("POST", "/api/tools/" + tool, json.dumps(arguments))


def answer(sock):
    """Reads one whole answer with a Content-Length; its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ")[1])


def status_ms():
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=120) as sock:
        sock.sendall(request("GET", "/api/status"))
        code = answer(sock)
    took = (time.monotonic() - started) * 1000
    return took if code == 200 else float("inf")


def probes(count=20, pause=0.05):
    times = []
    for _ in range(count):
        times.append(status_ms())
        time.sleep(pause)
    return times


def report(name, times):
    print(f"{name}: status median {statistics.median(times):.1f} ms, worst {max(times):.1f} ms")


def connect_all(count, payload):
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=120)
        sock.sendall(payload)
        socks.append(sock)
    return socks


def reset_all(socks):
    for sock in socks:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()


def call_rate(seconds, threads=4):
    command = ": " + "e" * (100 * 1024)
    stop = time.monotonic() + seconds
    done = [0]
    lock = threading.Lock()

    def loop():
        while time.monotonic() < stop:
            with socket.create_connection(("127.0.0.1", PORT), timeout=120) as sock:
                sock.sendall(tool_call("terminal_execute", {"command": command}))
                if answer(sock) == 200:
                    with lock:
                        done[0] += 1

    workers = [threading.Thread(target=loop) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return done[0] / seconds


report("idle", probes())

# 1: 300 calls whose clients reset right after sending.
socks = connect_all(300, tool_call("terminal_execute", {"command": "sleep 30", "timeout_secs": 60}))
during = probes(5, 0)
time.sleep(0.3)
reset_all(socks)
report("300 abandoned calls (while sending)", during)
report("300 abandoned calls (after the resets)", probes())

# 2: 300 long calls whose clients never read.
socks = connect_all(300, tool_call("terminal_execute", {"command": "sleep 20", "timeout_secs": 60}))
report("300 stalled calls", probes())
reset_all(socks)
time.sleep(2)

# 3: 64 viewers that never read, commands publishing 100 KB events.
rate_alone = call_rate(5)
viewers = connect_all(64, request("GET", "/api/events"))
rates = []
sampler = threading.Thread(target=lambda: rates.append(call_rate(5)))
sampler.start()
time.sleep(1)
stalled = probes()
sampler.join()
report("64 stalled viewers, 100 KB events", stalled)
print(f"tool calls with 100 KB events: {rate_alone:.1f}/s alone, {rates[0]:.1f}/s with 64 stalled viewers")
reset_all(viewers)
