#!/usr/bin/env python3
"""Serves a folder over HTTP on localhost for download tests and benchmarks.

Usage: http_files.py <folder>
Prints "port <n>" once it listens on a free port of localhost. Besides the folder's files:
  /missing        404
  /redirect?to=U  302 to U
  /chain/<n>      302 to /chain/<n-1>; /chain/0 answers 200 "end of chain"
  /cut            announces 1000 bytes, sends 500 and closes the connection
  /empty          200 with an empty body
  /paced/<n>/<r>  200 with n bytes of the pattern bytes(range(251)) repeated, sent at about
                  r bytes a second
"""
import http.server
import socketserver
import sys
import time
import urllib.parse

PATTERN = bytes(range(251))
PACED_PIECE = 16 * 1024


def pattern_bytes(start, count):
    """`count` bytes of the repeated pattern from offset `start`."""
    offset = start % len(PATTERN)
    reps = (offset + count) // len(PATTERN) + 1
    return (PATTERN * reps)[offset:offset + count]


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_plain(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_paced(self, size, rate):
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        started = time.monotonic()
        sent = 0
        try:
            while sent < size:
                piece = pattern_bytes(sent, min(PACED_PIECE, size - sent))
                self.wfile.write(piece)
                sent += len(piece)
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/missing":
            return self.send_plain(404, b"not here")
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            return self.send_plain(302, headers=[("Location", target)])
        if url.path.startswith("/chain/"):
            n = int(url.path.rsplit("/", 1)[1])
            if n == 0:
                return self.send_plain(200, b"end of chain")
            return self.send_plain(302, headers=[("Location", f"/chain/{n - 1}")])
        if url.path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"c" * 500)
            self.wfile.flush()
            self.close_connection = True
            return
        if url.path == "/empty":
            return self.send_plain(200)
        if url.path.startswith("/paced/"):
            size, rate = (int(part) for part in url.path.split("/")[2:4])
            return self.send_paced(size, rate)
        return super().do_GET()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    folder = sys.argv[1]
    handler = lambda *a, **kw: Handler(*a, directory=folder, **kw)
    with Server(("localhost", 0), handler) as server:
        print(f"port {server.server_address[1]}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
