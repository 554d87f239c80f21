#!/usr/bin/env bash
# End-to-end timing of two system tools over MCP against the programs they stand beside:
# system_file_read of a 1 MiB file in raw form against `cat` of the same file, and
# system_process_list against `ps -eo pid,comm,rss` run directly. Starts the agent from a
# fresh portable folder and drives it with the SDK client (bench/system_tools_e2e_client.mjs);
# prints median and p90 of each. Builds nothing; pass a Release binary.
#
# Usage: bench/system_tools_e2e.sh [agent binary] [--calls N] [--warmup N]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
calls=200
warmup=20
while (($#)); do
    case "$1" in
    --calls) calls="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
bench_setup system-tools

head -c 1048576 /dev/urandom >"$work/blob.bin"
start_agent "$agent_bin" "$work/agent" "$token"
echo "agent:   $agent_bin, pid $agent_pid"
echo "machine: $(nproc) CPUs; $calls timed calls after $warmup warm-up calls each"
node "$ROOT/bench/system_tools_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" \
    --token "$token" --peers "$PEERS" --file "$work/blob.bin" --calls "$calls" --warmup "$warmup"
