#!/usr/bin/env bash
# The MCP client bridge's cost per call: tools/call of server-everything's echo bridged
# through the agent's mcp_client_call (SDK client over http to the agent, the agent's stdio
# client to server-everything) against the same call made straight from the SDK's stdio
# client, in one run. Needs an agent built with test hooks (the stdio child comes from
# TARNWICK_TEST_STDIO_NODE/_ENTRY). Builds nothing.
#
# Usage: bench/mcp_bridge.sh [agent binary] [--calls N]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
calls=1000
while (($#)); do
    case "$1" in
    --calls) calls="$2"; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
bench_setup bridge

entry="$PEERS/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
export TARNWICK_TEST_STDIO_NODE=node TARNWICK_TEST_STDIO_ENTRY="$entry"
start_agent "$agent_bin" "$work/agent" "$token"
echo "agent:   $agent_bin, pid $agent_pid"
echo "machine: $(nproc) CPUs"
node "$ROOT/bench/mcp_bridge_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --entry "$entry" --calls "$calls"
