#!/usr/bin/env bash
# A relayed GET /api/status (through the fake relay of the tests) against the same request
# made straight to the agent: medians of 200 round trips each, same run.
# Usage: bench/relay_e2e.sh [agent binary]   (default: the Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-$root/build/release/tarnwick-agent}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

python3 "$root/tests/peers/fake_relay.py" > "$work/relay.port" &
for _ in $(seq 50); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
relay_port=$(head -1 "$work/relay.port")
agent_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

mkdir -p "$work/install/etc"
cp "$agent" "$work/install/tarnwick-agent"
cat > "$work/install/etc/config.yaml" <<YAML
server:
  host: "127.0.0.1"
  port: $agent_port
  device_token: "$token"
  relay_url: "http://127.0.0.1:$relay_port"
  relay_token: "bench"
platform:
  console_url: null
  download_url: null
YAML
TARNWICK_NO_PAUSE=1 TARNWICK_REGISTRY_FILE="$work/no-registry" HOME="$work" \
  "$work/install/tarnwick-agent" > "$work/agent.log" 2>&1 &
for _ in $(seq 100); do grep -q "dialling out" "$work/agent.log" 2>/dev/null && break; sleep 0.1; done

python3 - "$relay_port" "$agent_port" "$token" <<'PY'
import http.client, json, statistics, sys, time
relay_port, agent_port, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def direct(conn):
    conn.request("GET", "/api/status", headers={"Authorization": "Bearer " + token})
    r = conn.getresponse(); r.read(); assert r.status == 200, r.status
def relayed(conn, i):
    job = {"id": "b%d" % i, "method": "GET", "path": "/api/status",
           "headers": {"authorization": "Bearer " + token}}
    conn.request("POST", "/control/submit", body=json.dumps(job))
    r = conn.getresponse(); answer = json.loads(r.read()); assert answer["status"] == 200, answer
def measure(fn, n=200):
    times = []
    for i in range(n):
        t = time.perf_counter(); fn(i); times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)
a = http.client.HTTPConnection("127.0.0.1", agent_port)
b = http.client.HTTPConnection("127.0.0.1", relay_port)
for i in range(10): direct(a); relayed(b, -i - 1)
d = measure(lambda i: direct(a))
r = measure(lambda i: relayed(b, i))
print(f"direct GET /api/status   median {d:.2f} ms")
print(f"relayed GET /api/status  median {r:.2f} ms")
print(f"added by the relay       {r - d:.2f} ms (goal < 5 ms)")
PY
