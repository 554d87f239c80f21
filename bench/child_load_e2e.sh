#!/usr/bin/env bash
# End-to-end benchmark of the agent's answers while its children hang: starts the agent from a
# fresh portable folder (with node as the Playwright folder's node, for browser scripts) and
# times --calls terminal_list calls idle, then while 32 local `sleep 1000` commands and 8
# browser scripts whose detached children hold their output run, in one run
# (bench/child_load_e2e_client.mjs). Builds nothing.
#
# Usage: bench/child_load_e2e.sh [agent binary] [--calls N (50)]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

calls=50
bench_args "$@"
bench_setup child-load

mkdir -p "$work/agent/components/playwright" "$work/marks"
ln -s "$(command -v node)" "$work/agent/components/playwright/node"
start_agent "$agent_bin" "$work/agent" "$token"
print_setup
node "$ROOT/bench/child_load_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --calls "$calls" --marks "$work/marks"
