#!/usr/bin/env bash
# End-to-end benchmark of the terminal tools: starts the agent from a fresh portable folder,
# times --calls terminal_execute calls of `true` in a bash session (minimum, median, p90,
# maximum) and pushes a large file through terminal_execute and terminal_read
# (bench/terminal_e2e_client.mjs). Builds nothing; for the raw pseudo-console
# throughput beside it run build/release/bench/pty_throughput_bench.
#
# Usage: bench/terminal_e2e.sh [agent binary] [--calls N (50)] [--mb N (100)]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
calls=50
mb=100
while (($#)); do
    case "$1" in
    --calls) calls="$2"; shift 2 ;;
    --mb) mb="$2"; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
bench_setup terminal

# Printable lines, so the terminal passes them unchanged but for its line ends.
bytes=$((mb * 1000000))
# (yes ends on the closed pipe, which pipefail would count as a failure.)
(set +o pipefail; yes 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ' |
    head -c "$bytes" >"$work/data.txt")

start_agent "$agent_bin" "$work/agent" "$token"
sleep 1
echo "agent:   $agent_bin ($(stat -c %s "$agent_bin") bytes), pid $agent_pid"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1); load $(cut -d' ' -f1-3 /proc/loadavg)"
node "$ROOT/bench/terminal_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --calls "$calls" --file "$work/data.txt" --bytes "$bytes"
echo "agent RSS after: $(ps -o rss= -p "$agent_pid" | tr -d ' ') KiB"
