#!/usr/bin/env python3
"""Watches the command lines of node processes and takes every port number it sees there before
node can: each number on such a command line (after "--port" or anywhere else) is bound and
listened on at 127.0.0.1, and held, for a while.

Usage: port_taker.py SECONDS

Prints "watching" once the first look at the processes is done, then one line per node command
line seen ("seen PID") and per port taken ("took PORT from PID"), as they happen.
"""
import os
import re
import socket
import sys
import time

NUMBER = re.compile(rb"\d+")


def node_command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return None
    if not args or os.path.basename(args[0]).split(b".")[0] != b"node":
        return None
    return args


def take(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(16)
        return s
    except OSError:
        s.close()
        return None


def main():
    until = time.monotonic() + float(sys.argv[1])
    seen = set()
    held = {}
    first = True
    while time.monotonic() < until:
        for name in os.listdir("/proc"):
            if not name.isdigit() or name in seen:
                continue
            args = node_command_line(name)
            if args is None:
                continue
            seen.add(name)
            print(f"seen {name}", flush=True)
            for number in NUMBER.findall(b" ".join(args)):
                port = int(number)
                if 0 < port < 65536 and port not in held:
                    taken = take(port)
                    if taken is not None:
                        held[port] = taken
                        print(f"took {port} from {name}", flush=True)
        if first:
            print("watching", flush=True)
            first = False
        time.sleep(0.001)


main()
