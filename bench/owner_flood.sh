#!/usr/bin/env bash
# The owner's tool calls under a flood of another account's connections: for each agent binary
# given (say, the release before and after a change), the agent runs with its browser server;
# uid 65534 opens connections as fast as THREADS threads can (tests/peers/flood.py: GET /panel/
# to the agent's listener and an MCP initialize to 127.0.0.1:9229, every other one closed
# unread, or with --unread every one) for SECONDS seconds, while the owner's SDK client calls
# system_file_read on a small file one call after another (tests/peers/call_loop.mjs) through
# the flood and 5 s after it.
# Prints, per agent: the owner's calls and their p50/p99/max, what the flood got (connections,
# pages with the token, answers on 9229), the agent's open files before, at the end of the
# flood and 5 s after, and how long SIGINT took to stop it. Runs as root; port 9229 must be
# free. Builds nothing.
#
# Usage: bench/owner_flood.sh <agent binary>... [--seconds N] [--threads N] [--unread]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

seconds=20
threads=16
unread=()
agents=()
while (($#)); do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --unread) unread=(--unread); shift ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agents+=("$1"); shift ;;
    esac
done
if ((${#agents[@]} == 0)) || [[ "$(id -u)" != 0 ]]; then
    echo "usage: $0 <agent binary>... (as root)" >&2
    exit 2
fi
require_playwright_peers "$PEERS"

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)"
echo "flood: uid 65534, $threads threads, $seconds s, GET /panel/ and an MCP initialize to 9229${unread:+, all closed unread}"
for agent_bin in "${agents[@]}"; do
    bench_setup owner-flood
    start_agent_with_playwright "$agent_bin" "$PEERS"
    printf 'small\n' >"$work/small.txt"
    url="http://127.0.0.1:$agent_port/mcp"
    before=$(open_files "$agent_pid")

    node "$PEERS/call_loop.mjs" "$url" "$token" system_file_read "{\"path\":\"$work/small.txt\"}" \
        "$((seconds + 5))" >"$work/owner.json" 2>&1 &
    owner_pid=$!
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$PEERS/flood.py" \
        "${unread[@]}" "$seconds" "$threads" "$token" "panel:$agent_port" "gate:9229" >"$work/flood.json" 2>&1 || true
    at_end=$(open_files "$agent_pid")
    sleep 5
    after=$(open_files "$agent_pid")
    # The owner's loop ends 5 s after the flood.
    finish_owner "$owner_pid"
    stop_agent_timed

    echo
    echo "agent: $agent_bin"
    node -e '
        const fs = require("fs");
        const [ownerFile, floodFile, port] = process.argv.slice(1);
        const last = (f) => { try { const lines = fs.readFileSync(f, "utf8").trim().split("\n");
            return JSON.parse(lines[lines.length - 1]); } catch (e) { return {fatal: String(e)}; } };
        const owner = last(ownerFile), flood = last(floodFile);
        const ms = (owner.ms || []).slice().sort((a, b) => a - b);
        const at = (q) => ms.length ? ms[Math.min(ms.length - 1, Math.floor(q * (ms.length - 1)))].toFixed(1) : "-";
        console.log(`  owner: ${ms.length} calls, ${owner.errors ?? "?"} errors${owner.fatal ? " (" + owner.fatal + ")" : ""}; p50 ${at(0.5)} ms, p99 ${at(0.99)} ms, max ${at(1)} ms`);
        for (const [target, seen] of Object.entries(flood)) {
            if (typeof seen !== "object") { console.log(`  flood: ${target}: ${seen}`); continue; }
            const statuses = Object.entries(seen.status).map(([l, n]) => `${n}x "${l}"`).join(", ");
            console.log(`  flood ${target}: ${seen.connected} connected, ${seen.failed} failed, ${seen.read} read (${statuses || "none"}), ${seen.token} with the token`);
        }' "$work/owner.json" "$work/flood.json" "$agent_port"
    echo "  open files: $before before, $at_end at the flood's end, $after 5 s later"
    echo "  SIGINT: $stopped"
    agent_pid=""
    bench_cleanup
    trap - EXIT
done
