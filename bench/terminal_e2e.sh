#!/usr/bin/env bash
# End-to-end benchmark of the terminal tools: starts the agent from a fresh portable folder,
# times --calls terminal_execute calls of `true` in a bash session (minimum, median, p90,
# maximum) and pushes a large file through terminal_execute and terminal_read
# (bench/terminal_e2e_client.mjs), then, when build/release/bench/pty_throughput_bench is
# there, the raw read of `cat` on a bare pseudo console in the same run beside it. Builds
# nothing.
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
    --peers "$PEERS" --calls "$calls" --file "$work/data.txt" --bytes "$bytes" | tee "$work/client.out"
agent_rate="$(sed -n 's/^cat of .*: \([0-9.]*\) MB\/s$/\1/p' "$work/client.out")"

raw_bench="$ROOT/build/release/bench/pty_throughput_bench"
if [[ -x "$raw_bench" && -n "$agent_rate" ]]; then
    # Its own file of 100 MiB, read as it comes from a bare console; figures in bytes/s.
    raw_rate="$("$raw_bench" --benchmark_filter='^raw_pty_cat' --benchmark_format=json 2>/dev/null |
        sed -n 's/^ *"bytes_per_second": \([0-9.e+]*\),*$/\1/p' | head -n 1)"
    awk -v raw="$raw_rate" -v agent="$agent_rate" 'BEGIN {
        printf "raw pseudo-console read of cat (pty_throughput_bench): %.1f MB/s\n", raw / 1e6
        printf "  agent / raw pseudo-console read: %.0f%% (goal: at least 80%%)\n", 100 * agent * 1e6 / raw
    }'
fi
echo "agent RSS after: $(ps -o rss= -p "$agent_pid" | tr -d ' ') KiB"
