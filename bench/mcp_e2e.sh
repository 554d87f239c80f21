#!/usr/bin/env bash
# End-to-end MCP benchmark: starts the agent from a fresh portable folder and a reference
# server built from the MCP SDK's own server classes, drives both with the SDK client
# (bench/mcp_e2e_client.mjs) and prints per-call times and the agent's memory. Builds nothing.
#
# Usage: bench/mcp_e2e.sh [agent binary] [--calls N] [--warmup N] [--tool NAME] [--tool-args JSON]
#                         [--rate CONNECTIONS] [--rate-rounds N]
#   agent binary  default build/release/tarnwick-agent, else build/h10/tarnwick-agent
#   --tool NAME   also time tools/call of NAME on the agent when its tools/list has it
#   --tool-args   arguments object for that call (default {})
#   --rate N      then measure the tools/call rate of both over N connections at once
#                 (bench/mcp_rate_client.mjs), in rounds of 3 s (--rate-rounds, default 5)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
calls=1000
warmup=50
tool=""
tool_args="{}"
rate=""
rate_rounds=5
while (($#)); do
    case "$1" in
    --calls) calls="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --tool) tool="$2"; shift 2 ;;
    --tool-args) tool_args="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --rate-rounds) rate_rounds="$2"; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
agent_bin="$(find_agent_binary "$ROOT" "$agent_bin")"
if [[ -z "$agent_bin" || ! -x "$agent_bin" ]]; then
    echo "no agent binary (pass its path; this script builds nothing)" >&2
    exit 2
fi
if [[ ! -d "$PEERS/node_modules/@modelcontextprotocol/sdk" ]]; then
    echo "missing $PEERS/node_modules: run 'npm ci' in $PEERS" >&2
    exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-mcp-bench.XXXXXX")"
agent_pid=""
sdk_pid=""

# Stops only the processes this script started, by their ids, then removes the folder.
cleanup() {
    stop_process "$agent_pid" INT
    stop_process "$sdk_pid" TERM
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The agent, from a fresh portable folder that holds only the binary and its config.
token="$(openssl rand -hex 32)"
start_agent "$agent_bin" "$work/agent" "$token"
port="$agent_port"

# The SDK reference server, with the same bearer check.
node "$ROOT/bench/mcp_sdk_server.mjs" --port 0 --token "$token" --peers "$PEERS" \
    >"$work/sdk.log" 2>&1 </dev/null &
sdk_pid=$!
wait_for_line "$work/sdk.log" "^listening " "$sdk_pid"
sdk_port="$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/sdk.log" | head -n1)"

# Let start-up work settle so "idle" means idle.
sleep 1

agent_target="$(printf '{"label":"agent","url":"http://127.0.0.1:%s/mcp","token":"%s","pid":%s,"tool":"%s","args":%s}' \
    "$port" "$token" "$agent_pid" "$tool" "$tool_args")"
sdk_target="$(printf '{"label":"sdk-node","url":"http://127.0.0.1:%s/mcp","token":"%s","pid":%s,"tool":"noop"}' \
    "$sdk_port" "$token" "$sdk_pid")"

echo "agent:    $agent_bin ($(stat -c %s "$agent_bin") bytes), pid $agent_pid, port $port"
echo "sdk-node: bench/mcp_sdk_server.mjs on node $(node --version), pid $sdk_pid, port $sdk_port"
echo "machine:  $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
node "$ROOT/bench/mcp_e2e_client.mjs" --calls "$calls" --warmup "$warmup" --peers "$PEERS" \
    --target "$agent_target" --target "$sdk_target"
if [[ -n "$rate" && -n "$tool" ]]; then
    echo
    echo "load before rate: $(cut -d' ' -f1-3 /proc/loadavg)"
    node "$ROOT/bench/mcp_rate_client.mjs" --connections "$rate" --rounds "$rate_rounds" \
        --peers "$PEERS" --target "$agent_target" --target "$sdk_target"
fi
echo
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
