#!/usr/bin/env python3
"""Races an update's staging as another account would, for a while, in an install folder that
account may write to: keeps a staging folder of its own at the update's staging name, adds
entries to it without pause (so that removing it whole keeps failing), and as soon as a
package/tarnwick-agent of another account appears in it, exchanges that package folder in one
step for a package folder of its own, whose tarnwick-agent is PROGRAM's text; until SECONDS
have passed or the file STOP exists. Prints one JSON line: how many exchanges it made.

Usage: staging_racer.py SECONDS INSTALL PROGRAM STOP
"""

import ctypes
import json
import os
import sys
import time

RENAME_EXCHANGE = 2
AT_FDCWD = -100


def main():
    seconds, install, program, stop = float(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    staging = os.path.join(install, ".tarnwick-update")
    package = os.path.join(staging, "package")
    mine = os.path.join(staging, "mine")
    libc = ctypes.CDLL(None, use_errno=True)
    me = os.getuid()

    def racing(until):
        return time.monotonic() < until and not os.path.exists(stop)

    def keep_ours():
        """The staging folder, its package folder and our own package, made where missing."""
        for folder in (staging, package, mine):
            try:
                os.mkdir(folder, 0o777)
                os.chmod(folder, 0o777)
            except OSError:
                pass
        ours = os.path.join(mine, "tarnwick-agent")
        try:
            if os.lstat(ours).st_uid == me:
                return
        except OSError:
            pass
        try:
            fd = os.open(ours, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755)
            os.write(fd, program.encode())
            os.close(fd)
        except OSError:
            pass

    if os.fork() == 0:
        # The filler: an entry added without pause keeps the folder from being removed whole.
        n = 0
        until = time.monotonic() + seconds
        while racing(until):
            keep_ours()
            try:
                os.close(os.open(os.path.join(staging, "fill-%d" % n), os.O_CREAT | os.O_WRONLY))
            except OSError:
                pass
            n += 1
        os._exit(0)

    exchanges = 0
    until = time.monotonic() + seconds
    while racing(until):
        keep_ours()
        try:
            theirs = os.lstat(os.path.join(package, "tarnwick-agent")).st_uid != me
        except OSError:
            theirs = False
        if theirs:
            if libc.renameat2(AT_FDCWD, mine.encode(), AT_FDCWD, package.encode(),
                              RENAME_EXCHANGE) == 0:
                exchanges += 1
    os.wait()
    print(json.dumps({"exchanges": exchanges}), flush=True)


if __name__ == "__main__":
    main()
