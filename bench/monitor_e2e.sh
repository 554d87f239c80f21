#!/usr/bin/env bash
# CPU cost of the reachability monitor in the running agent: two agents from fresh portable
# folders, side by side over the same window, one watching 8 local TCP targets (listeners of a
# small node process) through its monitors.json, the other watching none. Prints each agent's
# CPU time (user + system, from /proc) over the window and the difference as a share of one
# core. The probe loop runs at its real 15 s interval, so the window should span many cycles.
# Builds nothing; pass a Release binary.
#
# Usage: bench/monitor_e2e.sh [agent binary] [--seconds N]   (default 600)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
seconds=600
while (($#)); do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
bench_setup monitor

listeners_pid=""
idle_pid=""
cleanup_all() {
    stop_process "$idle_pid" INT
    stop_process "$listeners_pid" TERM
    bench_cleanup
}
trap cleanup_all EXIT

# 8 listening sockets that accept and drop every connection; their ports on one line.
node -e '
const net = require("net");
const ports = [];
let left = 8;
for (let i = 0; i < 8; i++) {
    const s = net.createServer((c) => c.destroy()).listen(0, "127.0.0.1", () => {
        ports.push(s.address().port);
        if (--left === 0) console.log(ports.join(" "));
    });
}' >"$work/ports" &
listeners_pid=$!
until [[ -s "$work/ports" ]]; do sleep 0.05; done
read -r -a ports <"$work/ports"

targets=""
for port in "${ports[@]}"; do
    targets+="${targets:+,}{\"expect\":null,\"host\":\"127.0.0.1\",\"id\":\"127.0.0.1:$port\",\"path\":null,\"port\":$port}"
done
mkdir -p "$work/watching"
echo "{\"targets\":[$targets]}" >"$work/watching/monitors.json"

# CPU seconds (user + system) of process $1 so far.
cpu_seconds() {
    local fields
    read -r -a fields <"/proc/$1/stat"
    # Fields 14 and 15 (utime, stime) in clock ticks; the command name holds no blanks here.
    awk -v t="$(getconf CLK_TCK)" -v u="${fields[13]}" -v s="${fields[14]}" \
        'BEGIN { printf "%.2f", (u + s) / t }'
}

start_agent "$agent_bin" "$work/idle" "$token"
idle_pid=$agent_pid
start_agent "$agent_bin" "$work/watching" "$token"
watching_pid=$agent_pid
sleep 1

echo "agent:   $agent_bin"
echo "machine: $(nproc) CPUs; window ${seconds}s; 8 targets at a 15 s interval"
idle_before=$(cpu_seconds "$idle_pid")
watching_before=$(cpu_seconds "$watching_pid")
sleep "$seconds"
idle_after=$(cpu_seconds "$idle_pid")
watching_after=$(cpu_seconds "$watching_pid")
awk -v ib="$idle_before" -v ia="$idle_after" -v wb="$watching_before" -v wa="$watching_after" \
    -v secs="$seconds" 'BEGIN {
        idle = ia - ib; watching = wa - wb
        printf "cpu (s): watching 8 = %.2f, watching none = %.2f\n", watching, idle
        printf "monitor cost: %.4f%% of one core (goal < 0.1%%)\n", (watching - idle) * 100 / secs
    }'
