#!/usr/bin/env bash
# End-to-end benchmark of serial sessions: a socat pty pair (<work>/A for the agent, <work>/B
# for the device) and the agent from a fresh portable folder; bench/serial_e2e_client.mjs
# times bytes written into B until terminal_read has them all, and the same volume through B
# to a plain reader of A gives the pair's raw throughput beside it. Builds nothing; needs
# socat (scripts/setup.sh).
#
# Usage: bench/serial_e2e.sh [agent binary] [--mb N (20)]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

mb=20
bench_args "$@"
bench_setup serial
socat_pid=""
trap 'stop_process "$socat_pid" TERM; bench_cleanup' EXIT

bytes=$((mb * 1000000))
make_text_file "$work/data.txt" "$bytes"

socat pty,raw,echo=0,link="$work/A" pty,raw,echo=0,link="$work/B" 2>"$work/socat.log" &
socat_pid=$!
for _ in $(seq 100); do [[ -e "$work/A" && -e "$work/B" ]] && break; sleep 0.05; done

start_agent "$agent_bin" "$work/agent" "$token"
sleep 1
print_setup
node "$ROOT/bench/serial_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --dir "$work" --file "$work/data.txt" --bytes "$bytes" | tee "$work/client.out"
agent_rate="$(sed -n 's/^{"rate":\(.*\)}$/\1/p' "$work/client.out")"

# The raw pair: a plain reader of A (raw mode, like the agent) takes the same volume.
stty -F "$work/A" raw -echo
t0=$(date +%s%N)
head -c "$bytes" "$work/A" >/dev/null &
reader=$!
cat "$work/data.txt" >"$work/B"
wait "$reader"
t1=$(date +%s%N)
print_against_reference "raw pair (B to a plain reader of A)" "$bytes" "$((t1 - t0))" "$agent_rate" 90
echo "agent RSS after: $(ps -o rss= -p "$agent_pid" | tr -d ' ') KiB"
