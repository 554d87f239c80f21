#!/usr/bin/env bash
# Web API load: wrk on GET /api/status with the device token against the agent (started from
# a fresh portable folder), and in the same run against a bare Beast server answering a small
# JSON body (bench/beast_hello_server.cpp); prints both request rates and their ratio. Builds
# nothing.
#
# Usage: bench/web_api_e2e.sh [agent binary] [--hello PATH] [--duration S] [--connections N]
#                             [--threads N]
#   agent binary  default build/release/tarnwick-agent, else build/h10/tarnwick-agent
#   --hello       the hello server (default: beside the agent, bench/beast_hello_server)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
hello_bin=""
duration=10
connections=64
threads=4
while (($#)); do
    case "$1" in
    --hello) hello_bin="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 2; }

bench_setup web-api
hello_bin="${hello_bin:-$(dirname "$agent_bin")/bench/beast_hello_server}"
[[ -x "$hello_bin" ]] || { echo "no hello server at $hello_bin" >&2; exit 2; }
hello_pid=""
timed_pid=""
trap 'stop_process "$hello_pid" TERM; stop_process "$timed_pid" TERM; bench_cleanup' EXIT

start_agent "$agent_bin" "$work/agent" "$token"
hello_port="$(free_port)"
"$hello_bin" "$hello_port" >"$work/hello.log" 2>&1 &
hello_pid=$!
wait_for_line "$work/hello.log" "listening" "$hello_pid"
# The same server with per-operation time-outs, as the agent's connections have.
timed_port="$(free_port)"
"$hello_bin" "$timed_port" --timeouts >"$work/timed.log" 2>&1 &
timed_pid=$!
wait_for_line "$work/timed.log" "listening" "$timed_pid"

# Requests per second of one wrk run against URL $1 (with the bearer).
rate() {
    wrk -t"$threads" -c"$connections" -d"${duration}s" -H "Authorization: Bearer $token" "$1" \
        | tee "$work/wrk.out" >&2
    awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

echo "== agent: GET /api/status" >&2
agent_rate="$(rate "http://127.0.0.1:$agent_port/api/status")"
echo "== bare Beast server" >&2
hello_rate="$(rate "http://127.0.0.1:$hello_port/api/status")"
echo "== bare Beast server with time-outs" >&2
timed_rate="$(rate "http://127.0.0.1:$timed_port/api/status")"
echo "agent GET /api/status:          $agent_rate req/s"
echo "bare Beast server:              $hello_rate req/s"
echo "bare Beast server, time-outs:   $timed_rate req/s"
awk -v a="$agent_rate" -v h="$hello_rate" -v t="$timed_rate" \
    'BEGIN {printf "agent / bare: %.1f%% (with time-outs: %.1f%%)\n", 100 * a / h, 100 * a / t}'
