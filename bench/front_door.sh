#!/usr/bin/env bash
# Front door under hostile clients: starts the agent from a fresh portable folder and runs
# bench/front_door.py against it (status latency under 300 abandoned calls, 300 stalled calls
# and 64 stalled event viewers with 100 KB events; the tool-call rate with and without the
# viewers). Builds nothing.
#
# Usage: bench/front_door.sh [agent binary]
#   agent binary  default build/release/tarnwick-agent, else build/h10/tarnwick-agent
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
case "${1:-}" in
-h | --help) sed -n '2,8p' "$0"; exit 0 ;;
"") ;;
*) agent_bin="$1" ;;
esac

bench_setup front-door
start_agent "$agent_bin" "$work/agent" "$token"
python3 "$ROOT/bench/front_door.py" "$agent_port" "$token"
