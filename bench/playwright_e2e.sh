#!/usr/bin/env bash
# Browser round-trip benchmark: the Playwright MCP server the agent starts and holds, reached
# through the agent's gate on 127.0.0.1:9229, against the same @playwright/mcp started straight
# from the command line (--executable-path /usr/bin/chromium --no-sandbox --headless) on a free
# port. Both are driven with the SDK client (bench/playwright_e2e_client.mjs): browser_navigate
# to a local page, then browser_snapshot, N times each; it prints per-call times, and with
# --sessions N the cost of N session starts against one stdio server per session. Port 9229
# must be free. Builds nothing.
#
# Usage: bench/playwright_e2e.sh [agent binary] [--rounds N] [--warmup N] [--sessions N]
#   agent binary  default build/release/tarnwick-agent, else build/h10/tarnwick-agent
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
rounds=200
warmup=20
sessions=0
while (($#)); do
    case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --sessions) sessions="$2"; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
require_playwright_peers "$PEERS"
bench_setup playwright
direct_pid=""
trap 'stop_process "$direct_pid" TERM; bench_cleanup' EXIT

# The agent's Playwright folder: node and the pinned packages.
start_agent_with_playwright "$agent_bin" "$PEERS"

direct_port="$(free_port)"
node "$PEERS/node_modules/@playwright/mcp/cli.js" --port "$direct_port" --host 127.0.0.1 \
    --executable-path /usr/bin/chromium --no-sandbox --headless \
    --output-dir "$work/direct-out" >"$work/direct.log" 2>&1 &
direct_pid=$!
until node -e "require('net').connect($direct_port,'127.0.0.1').on('connect',()=>process.exit(0)).on('error',()=>process.exit(1))"; do
    kill -0 "$direct_pid" 2>/dev/null || { cat "$work/direct.log" >&2; exit 1; }
    sleep 0.2
done

node "$ROOT/bench/playwright_e2e_client.mjs" --peers "$PEERS" --rounds "$rounds" --warmup "$warmup" \
    --held "http://127.0.0.1:9229/mcp" --direct "http://127.0.0.1:$direct_port/mcp" \
    --sessions "$sessions"
