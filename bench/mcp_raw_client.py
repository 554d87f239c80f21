#!/usr/bin/env python3
"""tools/call over plain keep-alive HTTP, without an MCP SDK: the server's own share of a call.

One process per connection; each opens a session (initialize, notifications/initialized), then
calls the tool one request at a time for the given seconds. Prints the calls per second of all
connections together and the median round trip. Targets take turns round by round.

Usage: mcp_raw_client.py --target LABEL,PORT,TOKEN,TOOL [--target ...]
                         [--connections N] [--seconds S] [--rounds R]
"""
import argparse
import http.client
import json
import multiprocessing
import statistics
import time

PROTOCOL = '2025-06-18'


def session(port, token):
    conn = http.client.HTTPConnection('127.0.0.1', port)
    headers = {'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json',
               'Accept': 'application/json, text/event-stream'}
    init = {'jsonrpc': '2.0', 'id': 0, 'method': 'initialize',
            'params': {'protocolVersion': PROTOCOL, 'capabilities': {},
                       'clientInfo': {'name': 'tarnwick-raw-bench', 'version': '1.0.0'}}}
    conn.request('POST', '/mcp', json.dumps(init), headers)
    reply = conn.getresponse()
    headers['Mcp-Session-Id'] = reply.getheader('mcp-session-id')
    headers['MCP-Protocol-Version'] = PROTOCOL
    reply.read()
    conn.request('POST', '/mcp', json.dumps({'jsonrpc': '2.0', 'method': 'notifications/initialized'}),
                 headers)
    conn.getresponse().read()
    return conn, headers


def worker(target, seconds, start, out):
    _, port, token, tool = target
    conn, headers = session(int(port), token)
    times = []
    n = 0

    def call():
        nonlocal n
        n += 1
        body = json.dumps({'jsonrpc': '2.0', 'id': n, 'method': 'tools/call',
                           'params': {'name': tool, 'arguments': {}}})
        began = time.perf_counter()
        conn.request('POST', '/mcp', body, headers)
        text = conn.getresponse().read()
        if b'"result"' not in text:
            raise SystemExit('unexpected answer: %r' % text[:200])
        return time.perf_counter() - began

    for _ in range(20):
        call()
    start.wait()
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        times.append(call())
    out.put(times)


def one_round(target, connections, seconds):
    start = multiprocessing.Event()
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(target, seconds, start, out))
             for _ in range(connections)]
    for p in procs:
        p.start()
    time.sleep(0.5)
    start.set()
    times = [t for _ in procs for t in out.get()]
    for p in procs:
        p.join()
    return len(times) / seconds, statistics.median(times) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--target', action='append', required=True)
    parser.add_argument('--connections', type=int, default=1)
    parser.add_argument('--seconds', type=float, default=3)
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()
    targets = [t.split(',', 3) for t in args.target]
    results = {t[0]: [] for t in targets}
    for r in range(args.rounds):
        for t in targets:
            rate, median = one_round(t, args.connections, args.seconds)
            results[t[0]].append((rate, median))
            print('round %d %-10s %7.0f calls/s  median %.3f ms' % (r + 1, t[0], rate, median))
    print('%d connection(s), median of %d rounds:' % (args.connections, args.rounds))
    for label, rows in results.items():
        print('  %-10s %7.0f calls/s  median %.3f ms' % (
            label, statistics.median(x[0] for x in rows), statistics.median(x[1] for x in rows)))


if __name__ == '__main__':
    main()
