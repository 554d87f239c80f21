#!/usr/bin/env bash
# Memory of the agent across session churn: starts the agent from a fresh portable folder, then
# runs rounds of opening a pty session, printing a large output in it with terminal_execute and
# closing it (bench/memory_rounds_client.mjs), and prints the agent's VmRSS after each round.
# Builds nothing; pass a Release binary.
#
# Usage: bench/memory_rounds.sh [agent binary] [--rounds N] [--mb N] [--settle-ms N]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
rounds=50
mb=10
settle_ms=500
while (($#)); do
    case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --mb) mb="$2"; shift 2 ;;
    --settle-ms) settle_ms="$2"; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
bench_setup memory

start_agent "$agent_bin" "$work/agent" "$token"
sleep 1
echo "agent:   $agent_bin ($(stat -c %s "$agent_bin") bytes), pid $agent_pid"
echo "machine: $(nproc) CPUs; $rounds rounds of $mb MB each"
node "$ROOT/bench/memory_rounds_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --pid "$agent_pid" --rounds "$rounds" --bytes $((mb * 1000000)) \
    --settle-ms "$settle_ms"
