#!/usr/bin/env bash
# What the child keeper costs, two agent builds side by side in the same run (say, the one
# before a change of the keeper and the one after): the time of --calls local commands
# (terminal_execute of `true` without a session, interleaved call by call), and the CPU time
# each agent's keeper spends while the machine starts --spawns short processes that are not
# the agent's (a keeper that hears of every process start on the machine pays for each) and
# while it idles for --idle seconds. Builds nothing.
#
# Usage: bench/child_keeper_cost.sh <agent before> <agent after> [--calls N (200)]
#        [--spawns N (5000)] [--idle S (10)]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

binaries=()
calls=200
spawns=5000
idle=10
while (($#)); do
    case "$1" in
    --calls) calls="$2"; shift 2 ;;
    --spawns) spawns="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) binaries+=("$1"); shift ;;
    esac
done
if ((${#binaries[@]} != 2)); then
    echo "give the two agent binaries, before and after" >&2
    exit 2
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-keeper-bench.XXXXXX")"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do stop_process "$pid" INT; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
token="$(openssl rand -hex 32)"

# The keeper of agent $1: its child named tarnwick-keeper.
keeper_of() {
    local pid
    for pid in $(cat "/proc/$1/task/"*/children 2>/dev/null); do
        if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == tarnwick-keeper ]]; then
            echo "$pid"
            return
        fi
    done
}

# CPU time (user + system, in clock ticks) of process $1.
cpu_ticks() {
    sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

urls=()
keepers=()
for i in 0 1; do
    start_agent "${binaries[$i]}" "$work/agent$i" "$token"
    pids+=("$agent_pid")
    urls+=("http://127.0.0.1:$agent_port/mcp")
done
sleep 1
for i in 0 1; do keepers+=("$(keeper_of "${pids[$i]}")"); done
hz="$(getconf CLK_TCK)"
echo "before:  ${binaries[0]}, pid ${pids[0]}, keeper ${keepers[0]}"
echo "after:   ${binaries[1]}, pid ${pids[1]}, keeper ${keepers[1]}"
echo "machine: $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg); running as uid $(id -u)"

node "$ROOT/bench/child_keeper_cost_client.mjs" --peers "$PEERS" --token "$token" \
    --calls "$calls" --before "${urls[0]}" --after "${urls[1]}"

report_cpu() {
    local label="$1" seconds="$2" i
    shift 2
    for i in 0 1; do
        local used=$(($(cpu_ticks "${keepers[$i]}") - $1))
        shift
        printf '%-6s keeper CPU %s: %d ms over %.1f s\n' "$([[ $i == 0 ]] && echo before || echo after)" \
            "$label" $((used * 1000 / hz)) "$seconds"
    done
}

start0="$(cpu_ticks "${keepers[0]}")"
start1="$(cpu_ticks "${keepers[1]}")"
t0="$(date +%s.%N)"
for ((n = 0; n < spawns; ++n)); do /bin/true; done
t1="$(date +%s.%N)"
elapsed="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
echo "machine: $spawns short processes started in $elapsed s"
report_cpu "during them" "$elapsed" "$start0" "$start1"

start0="$(cpu_ticks "${keepers[0]}")"
start1="$(cpu_ticks "${keepers[1]}")"
sleep "$idle"
report_cpu "idle" "$idle" "$start0" "$start1"
