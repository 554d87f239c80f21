#!/usr/bin/env python3
"""Opens connections as fast as it can, from several threads, for a while, and prints one JSON
line of what came back.

Usage: flood.py [--unread] SECONDS THREADS TOKEN TARGET...
  TARGET  panel:PORT  a GET /panel/ to the agent's listener
          gate:PORT   an MCP initialize to the browser server's port
          probe:PORT  a GET / to the browser server's port (no MCP session made)

Every other connection of a thread is closed right after its request, unread; the others read
the answer to its end. With --unread, every connection is closed unread. For each target the counts: connections made, connections refused or
failed, answers read, answers by status line, answers that carried TOKEN.
"""
import json
import socket
import sys
import threading
import time

INITIALIZE = (
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",'
    '"capabilities":{},"clientInfo":{"name":"flood","version":"1"}}}'
)


def request_for(kind, port):
    if kind in ("panel", "probe"):
        path = "/panel/" if kind == "panel" else "/"
        return (
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
        ).encode()
    return (
        f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nConnection: close\r\n"
        f"Content-Length: {len(INITIALIZE)}\r\n\r\n{INITIALIZE}"
    ).encode()


def main():
    args = sys.argv[1:]
    unread = args[0] == "--unread"
    if unread:
        args = args[1:]
    seconds = float(args[0])
    threads = int(args[1])
    token = args[2].encode()
    targets = []
    for spec in args[3:]:
        kind, port = spec.split(":")
        targets.append((spec, kind, int(port), request_for(kind, int(port))))
    lock = threading.Lock()
    stats = {
        spec: {"connected": 0, "failed": 0, "read": 0, "status": {}, "token": 0}
        for spec, _, _, _ in targets
    }
    until = time.monotonic() + seconds

    def run(index):
        local = {spec: {"connected": 0, "failed": 0, "read": 0, "status": {}, "token": 0}
                 for spec, _, _, _ in targets}
        n = index
        while time.monotonic() < until:
            spec, _, port, request = targets[n % len(targets)]
            read = not unread and (n // len(targets)) % 2 == 0
            n += 1
            seen = local[spec]
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                seen["failed"] += 1
                continue
            seen["connected"] += 1
            try:
                s.sendall(request)
                if read:
                    answer = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                    seen["read"] += 1
                    line = answer.split(b"\r\n", 1)[0].decode(errors="replace")
                    seen["status"][line] = seen["status"].get(line, 0) + 1
                    if token in answer:
                        seen["token"] += 1
            except OSError:
                seen["failed"] += 1
            finally:
                s.close()
        with lock:
            for spec, seen in local.items():
                total = stats[spec]
                for key in ("connected", "failed", "read", "token"):
                    total[key] += seen[key]
                for line, count in seen["status"].items():
                    total["status"][line] = total["status"].get(line, 0) + count

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps(stats), flush=True)


if __name__ == "__main__":
    main()
