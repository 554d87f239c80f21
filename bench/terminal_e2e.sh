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

calls=50
mb=100
bench_args "$@"
bench_setup terminal

bytes=$((mb * 1000000))
make_text_file "$work/data.txt" "$bytes"

start_agent "$agent_bin" "$work/agent" "$token"
sleep 1
print_setup
node "$ROOT/bench/terminal_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --calls "$calls" --file "$work/data.txt" --bytes "$bytes"
echo "agent RSS after: $(ps -o rss= -p "$agent_pid" | tr -d ' ') KiB"
