#!/usr/bin/env bash
# The panel's first load in headless Chromium against a local agent: from navigation start to
# the status card shown (the page's own clock), and the bytes on the wire until the page's load
# event (5 loads, fresh browser each time).
# Usage: bench/panel_load.sh [agent binary]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/agent_lib.sh"
bench_args "$@"
bench_setup panel
start_agent "$agent_bin" "$work/agent" "$token"
for round in 1 2 3 4 5; do
    mkdir -p "$work/shots"
    node "$ROOT/tests/peers/panel_browser.mjs" "http://127.0.0.1:$agent_port" "$work/shots" |
        node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{const r=JSON.parse(t.trim().split("\n").pop());
          console.log(`load ${process.argv[1]}: status card after ${r.first_load_ms} ms (page clock; ${r.first_load_wall_ms} ms as the driver saw it), ${(r.first_load_bytes/1024).toFixed(1)} KiB transferred${r.error?" — "+r.error:""}`)})' "$round"
done
echo "goal: under 300 ms and under 600 KB"
