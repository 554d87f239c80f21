#!/usr/bin/env python3
"""Holds connections open against a listener without ever proving anything, in one of two ways,
or times the connections of a client that comes meanwhile, for a while, and prints one JSON
line of counts.

Usage: connection_flood.py burst SECONDS THREADS TARGET...
       connection_flood.py idle SECONDS CONNECTIONS SOURCE TARGET...
       connection_flood.py timed SECONDS THREADS TOKEN TARGET...
       connection_flood.py refused SECONDS THREADS PORT
       connection_flood.py grants SECONDS THREADS PORT WAIT
       connection_flood.py bodies SECONDS CONNECTIONS PORT BODY TRICKLE [SOURCES]
  burst  each of THREADS threads opens 50 non-blocking connections at once, to one target after
         the other, sends each its request once it is up, holds them 300 ms and resets them all.
  idle   keeps CONNECTIONS connections open at all times, from the loopback address SOURCE, each
         with the first byte of a request and nothing more; one the server closes is opened
         again at once. The soft limit of open files is raised to the hard one first.
  timed  each of THREADS threads makes one connection after another, to one target after the
         other: connects (15 s at most), sends the request, reads the answer to its end.
  refused  each of THREADS threads sends GET /api/status with a wrong token to 127.0.0.1:PORT,
         one request after another, each on a connection of its own from a loopback address of
         its own, and reads each answer.
  grants each of THREADS threads asks 127.0.0.1:PORT for the panel page with a fresh panel
         grant, one request after another, each on a connection of its own; it waits WAIT
         seconds at most for the answer, then closes the connection, answered or not.
  bodies keeps CONNECTIONS connections open to 127.0.0.1:PORT at all times, each a POST /mcp
         without a token whose first send carries its header and BODY bytes of its body, after
         which it sends TRICKLE more bytes of the body every second (the body announced is
         never sent whole); one the server closes is opened again at once. The connections come
         from SOURCES loopback addresses in turn (127.150.0.1 and up), or each from one of its
         own when SOURCES is not given, so that the refusals' back-off, which is per address,
         does not slow them. The soft limit of open files is raised to the hard one first.
  TARGET panel:PORT  a GET /panel/ (one byte of it when idle)
         gate:PORT   nothing sent when bursting (the connection alone asks for a check)
         gate6:PORT  the same on [::1] (an idle connection comes from [::1], not SOURCE)
         probe:PORT  a GET / (timed only)
         init:PORT   an MCP initialize POSTed to /mcp, then (on a connection of its own) the
                     DELETE of the session it opened (timed only; what is timed and counted
                     is the initialize)
         unix:PATH   a Unix socket ("@NAME" an abstract one), sent one byte (idle only)
Counts: connections made, connections that failed, bursts; when asking with grants, answers
read whole and requests given up on; when idle or sending bodies also the most open at once
and how many the server closed (and, sending bodies, the answers by status line); when timed, per target: connections made and failed, answers
read, answers by status line, answers that carried TOKEN, and the milliseconds from connect to
the answer's end (p50, p99, max).
"""
import errno
import secrets
import json
import resource
import selectors
import socket
import struct
import sys
import threading
import time

BURST = 50
BURST_HOLD = 0.3
RESET = struct.pack("ii", 1, 0)


INITIALIZE = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":'
              b'"2025-03-26","capabilities":{},"clientInfo":{"name":"flood","version":"1"}}}')


def request_for(kind, port):
    if kind in ("panel", "probe"):
        path = "/panel/" if kind == "panel" else "/"
        return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    if kind == "init":
        return (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
                f"Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                f"Content-Length: {len(INITIALIZE)}\r\n\r\n").encode() + INITIALIZE
    return b""


def parse_targets(specs):
    targets = []
    for spec in specs:
        kind, where = spec.split(":", 1)
        port = where if kind == "unix" else int(where)
        targets.append((kind, port, request_for(kind, port)))
    return targets


def host_of(kind):
    """The address family and loopback address a target of `kind` is reached at."""
    return (socket.AF_INET6, "::1") if kind.endswith("6") else (socket.AF_INET, "127.0.0.1")


def session_of(answer):
    """The mcp-session-id header of an HTTP answer, or None."""
    for line in answer.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"mcp-session-id":
            return value.strip().decode()
    return None


def end_session(port, session):
    """DELETE /mcp for `session`, best effort."""
    request = (f"DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
               f"Mcp-Session-Id: {session}\r\n\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            s.sendall(request)
            read_answer(s)
    except OSError:
        pass


def run_threads(threads, run):
    """Runs run(index) on `threads` threads and waits for them all."""
    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    except OSError:
        pass
    s.close()


def raise_open_files():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_connect(family, source, where):
    """A non-blocking socket of `family`, bound to the address `source` unless that is None,
    whose connection to `where` has begun; None when it could not begin."""
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.setblocking(False)
        if source is not None:
            s.bind((source, 0))
        code = s.connect_ex(where)
    except OSError:
        s.close()
        return None
    if code not in (0, errno.EINPROGRESS):
        s.close()
        return None
    return s


def burst(seconds, threads, targets):
    until = time.monotonic() + seconds
    lock = threading.Lock()
    totals = {"connected": 0, "failed": 0, "bursts": 0}

    def run(index):
        seen = {"connected": 0, "failed": 0, "bursts": 0}
        n = index
        while time.monotonic() < until:
            kind, port, request = targets[n % len(targets)]
            family, host = host_of(kind)
            n += 1
            started = time.monotonic()
            pending = {}
            for _ in range(BURST):
                s = socket.socket(family, socket.SOCK_STREAM)
                s.setblocking(False)
                code = s.connect_ex((host, port))
                if code not in (0, errno.EINPROGRESS):
                    seen["failed"] += 1
                    s.close()
                    continue
                pending[s] = request
            held = list(pending)
            with selectors.DefaultSelector() as selector:
                for s in pending:
                    selector.register(s, selectors.EVENT_WRITE)
                while pending:
                    left = started + BURST_HOLD - time.monotonic()
                    if left <= 0:
                        break
                    for key, _ in selector.select(left):
                        s = key.fileobj
                        selector.unregister(s)
                        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                            seen["failed"] += 1
                        else:
                            seen["connected"] += 1
                            try:
                                if pending[s]:
                                    s.send(pending[s])
                            except OSError:
                                pass
                        del pending[s]
            left = started + BURST_HOLD - time.monotonic()
            if left > 0:
                time.sleep(left)
            for s in held:
                reset(s)
            seen["bursts"] += 1
        with lock:
            for key, value in seen.items():
                totals[key] += value

    run_threads(threads, run)
    return totals


def idle(seconds, connections, source, targets):
    raise_open_files()
    until = time.monotonic() + seconds
    selector = selectors.DefaultSelector()
    counts = {"connected": 0, "failed": 0, "closed_by_server": 0, "most_open": 0}
    open_sockets = {}
    n = 0

    def open_one():
        nonlocal n
        kind, port, request = targets[n % len(targets)]
        n += 1
        local = kind == "unix"
        family, host = (socket.AF_UNIX, None) if local else host_of(kind)
        # "@name": an abstract socket's name.
        where = ("\0" + port[1:] if port.startswith("@") else port) if local else (host, port)
        bound = None if local else source if family == socket.AF_INET else host
        s = start_connect(family, bound, where)
        if s is None:
            counts["failed"] += 1
            return False
        open_sockets[s] = request[:1] or b"G"
        selector.register(s, selectors.EVENT_WRITE)
        return True

    while time.monotonic() < until:
        # Opens what is missing, a slice at a time, so that closes are seen between slices.
        for _ in range(min(connections - len(open_sockets), 500)):
            if not open_one():
                break
        counts["most_open"] = max(counts["most_open"], len(open_sockets))
        for key, events in selector.select(0.05):
            s = key.fileobj
            first = open_sockets.get(s)
            if first is None:
                continue
            if events & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    counts["failed"] += 1
                    selector.unregister(s)
                    del open_sockets[s]
                    s.close()
                    continue
                counts["connected"] += 1
                try:
                    s.send(first)
                except OSError:
                    pass
                open_sockets[s] = b""
                selector.modify(s, selectors.EVENT_READ)
            else:
                # Readable: the server has closed it (nothing else is ever sent back in time).
                counts["closed_by_server"] += 1
                selector.unregister(s)
                del open_sockets[s]
                s.close()
    for s in list(open_sockets):
        selector.unregister(s)
        reset(s)
    return counts


def read_to_end(s):
    """What `s` receives until the peer ends the stream."""
    chunks = []
    while chunk := s.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


def answer_complete(answer):
    """Whether `answer` holds a whole HTTP answer: its body's length reached, or the last chunk
    of a chunked one (a server may keep the connection open after it, whatever was asked)."""
    head, found, body = answer.partition(b"\r\n\r\n")
    if not found:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == b"content-length":
            return len(body) >= int(value)
        if name == b"transfer-encoding" and value == b"chunked":
            return body.startswith(b"0\r\n\r\n") or b"\r\n0\r\n\r\n" in body
    return False


def read_answer(s):
    """What `s` receives until the HTTP answer is whole or the peer ends the stream."""
    answer = b""
    while not answer_complete(answer) and (chunk := s.recv(65536)):
        answer += chunk
    return answer


def percentile(values, share):
    if not values:
        return 0
    values = sorted(values)
    return round(values[int(share * (len(values) - 1))], 1)


def timed(seconds, threads, token, targets):
    until = time.monotonic() + seconds
    lock = threading.Lock()
    names = [f"{kind}:{port}" for kind, port, _ in targets]
    totals = {name: {"connected": 0, "failed": 0, "read": 0, "status": {}, "token": 0, "ms": []}
              for name in names}

    def run(index):
        n = index
        while time.monotonic() < until:
            name = names[n % len(targets)]
            kind, port, request = targets[n % len(targets)]
            n += 1
            seen = {"connected": 0, "failed": 0, "read": 0, "token": 0}
            status, ms = None, None
            started = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
                    seen["connected"] += 1
                    s.sendall(request)
                    answer = read_answer(s) if kind == "init" else read_to_end(s)
                ms = (time.monotonic() - started) * 1000
                seen["read"] += 1
                status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
                seen["token"] += token in answer
                if kind == "init" and (session := session_of(answer)):
                    end_session(port, session)
            except OSError:
                seen["failed"] += 1
            with lock:
                total = totals[name]
                for key, value in seen.items():
                    total[key] += value
                if status is not None:
                    total["status"][status] = total["status"].get(status, 0) + 1
                    total["ms"].append(ms)

    run_threads(threads, run)
    for total in totals.values():
        ms = total.pop("ms")
        total.update(ms_p50=percentile(ms, 0.5), ms_p99=percentile(ms, 0.99),
                     ms_max=percentile(ms, 1.0))
    return totals


def refused(seconds, threads, port):
    until = time.monotonic() + seconds
    lock = threading.Lock()
    totals = {"connected": 0, "failed": 0, "status": {}}
    request = (f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               "Authorization: Bearer not-the-device-token\r\nConnection: close\r\n\r\n").encode()

    def run(index):
        seen = {"connected": 0, "failed": 0, "status": {}}
        n = 0
        while time.monotonic() < until:
            # A source address of its own for each request: the refusals' back-off, which is
            # per address, does not slow the flood.
            n += 1
            source = f"127.{100 + index}.{n // 250 % 250 + 1}.{n % 250 + 1}"
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    s.settimeout(15)
                    s.bind((source, 0))
                    s.connect(("127.0.0.1", port))
                    seen["connected"] += 1
                    s.sendall(request)
                    status = read_to_end(s).split(b"\r\n", 1)[0].decode(errors="replace")
                seen["status"][status] = seen["status"].get(status, 0) + 1
            except OSError:
                seen["failed"] += 1
        with lock:
            totals["connected"] += seen["connected"]
            totals["failed"] += seen["failed"]
            for status, count in seen["status"].items():
                totals["status"][status] = totals["status"].get(status, 0) + count

    run_threads(threads, run)
    return totals


def grants(seconds, threads, port, wait):
    until = time.monotonic() + seconds
    lock = threading.Lock()
    totals = {"connected": 0, "failed": 0, "answered": 0, "given_up": 0}

    def run(index):
        seen = dict.fromkeys(totals, 0)
        while time.monotonic() < until:
            request = (f"GET /panel/?grant={secrets.token_hex(16)} HTTP/1.1\r\n"
                       f"Host: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n").encode()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
                    seen["connected"] += 1
                    s.sendall(request)
                    read_to_end(s)
                    seen["answered"] += 1
            except socket.timeout:
                seen["given_up"] += 1
            except OSError:
                seen["failed"] += 1
        with lock:
            for key, value in seen.items():
                totals[key] += value

    run_threads(threads, run)
    return totals


def bodies(seconds, connections, port, body, trickle, sources):
    raise_open_files()
    until = time.monotonic() + seconds
    # Announced longer than what is ever sent: the body never ends.
    length = body + trickle * (int(seconds) + 60)
    head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Accept: application/json, text/event-stream\r\nContent-Length: {length}\r\n\r\n")
    first = head.encode() + b"[" + b" " * (body - 1)
    more = b" " * trickle
    selector = selectors.DefaultSelector()
    counts = {"connected": 0, "failed": 0, "closed_by_server": 0, "most_open": 0, "status": {}}
    # Per socket: whether it is up, the bytes it has still to send, and the start of what it
    # was answered.
    held = {}
    made = 0

    def open_one():
        nonlocal made
        n = made % sources if sources else made
        source = f"127.{150 + n // 62500 % 100}.{n // 250 % 250 + 1}.{n % 250 + 1}"
        made += 1
        s = start_connect(socket.AF_INET, source, ("127.0.0.1", port))
        if s is None:
            counts["failed"] += 1
            return False
        held[s] = {"up": False, "pending": b"", "answer": b""}
        selector.register(s, selectors.EVENT_WRITE)
        return True

    def drop(s):
        selector.unregister(s)
        answer = held.pop(s)["answer"]
        s.close()
        if answer:
            status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
            counts["status"][status] = counts["status"].get(status, 0) + 1

    def watch(s, state):
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if state["pending"] else 0)
        selector.modify(s, events)

    next_trickle = time.monotonic() + 1
    while time.monotonic() < until:
        for _ in range(min(connections - len(held), 500)):
            if not open_one():
                break
        counts["most_open"] = max(counts["most_open"], len(held))
        if time.monotonic() >= next_trickle:
            next_trickle += 1
            for s, state in held.items():
                # What the server does not take stays queued, a little of it at most.
                if state["up"] and len(state["pending"]) < 4 * trickle:
                    state["pending"] += more
                    watch(s, state)
        for key, events in selector.select(0.05):
            s = key.fileobj
            state = held.get(s)
            if state is None:
                continue
            if events & selectors.EVENT_READ:
                try:
                    got = s.recv(65536)
                except OSError:
                    got = b""
                if not got:
                    counts["closed_by_server"] += 1
                    drop(s)
                    continue
                state["answer"] = (state["answer"] + got)[:200]
            if events & selectors.EVENT_WRITE:
                if not state["up"]:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        counts["failed"] += 1
                        drop(s)
                        continue
                    counts["connected"] += 1
                    state["up"] = True
                    state["pending"] = first
                try:
                    sent = s.send(state["pending"])
                    state["pending"] = state["pending"][sent:]
                except BlockingIOError:
                    pass
                except OSError:
                    counts["closed_by_server"] += 1
                    drop(s)
                    continue
                watch(s, state)
    for s in list(held):
        selector.unregister(s)
        reset(s)
    return counts


def main():
    mode, seconds = sys.argv[1], float(sys.argv[2])
    if mode == "burst":
        result = burst(seconds, int(sys.argv[3]), parse_targets(sys.argv[4:]))
    elif mode == "refused":
        result = refused(seconds, int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "bodies":
        result = bodies(seconds, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                        int(sys.argv[6]), int(sys.argv[7]) if len(sys.argv) > 7 else 0)
    elif mode == "grants":
        result = grants(seconds, int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "timed":
        result = timed(seconds, int(sys.argv[3]), sys.argv[4].encode(), parse_targets(sys.argv[5:]))
    else:
        result = idle(seconds, int(sys.argv[3]), sys.argv[4], parse_targets(sys.argv[5:]))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
