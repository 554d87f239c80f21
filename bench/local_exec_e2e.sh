#!/usr/bin/env bash
# End-to-end benchmark of terminal_execute without a session: starts the agent from a fresh
# portable folder and times --calls calls of `true` in local mode over MCP beside spawning
# /bin/sh -c true directly from the same node client (bench/local_exec_e2e_client.mjs).
# Builds nothing.
#
# Usage: bench/local_exec_e2e.sh [agent binary] [--calls N (50)]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
calls=50
while (($#)); do
    case "$1" in
    --calls) calls="$2"; shift 2 ;;
    -h | --help) sed -n '2,7p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
bench_setup local

start_agent "$agent_bin" "$work/agent" "$token"
sleep 1
echo "agent:   $agent_bin, pid $agent_pid"
echo "machine: $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"
node "$ROOT/bench/local_exec_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --calls "$calls"
