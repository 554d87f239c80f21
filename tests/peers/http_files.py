#!/usr/bin/env python3
"""Serves a folder over HTTP on localhost for download tests and benchmarks.

Usage: http_files.py <folder>
Prints "port <n>" once it listens on a free port of localhost. Besides the folder's files:
  /missing        404
  /redirect?to=U  302 to U
  /chain/<n>      302 to /chain/<n-1>; /chain/0 answers 200 "end of chain"
  /cut            announces 1000 bytes, sends 500 and closes the connection
  /empty          200 with an empty body
"""
import http.server
import socketserver
import sys
import urllib.parse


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
