#!/usr/bin/env bash
# End-to-end update benchmark: a portable agent install with a local release site
# (tests/peers/release_site.mjs) serving a second build that reports the next version; an SDK
# client calls agent_update and reconnects until the new build answers MCP initialize on the
# same port (tests/peers/update_e2e.mjs). Prints, per round, the time from the call to the
# tool's answer and to the new agent's answer. Builds nothing.
#
# Usage: bench/update_e2e.sh [--agent BIN] [--next BIN] [--next-version V] [--rounds N]
#   --agent         default build/test/tarnwick-agent
#   --next          default build/test/tests/tarnwick-agent-next (the test-only second build)
#   --next-version  the version the second build reports (default: the project's next patch)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin="$ROOT/build/test/tarnwick-agent"
next_bin="$ROOT/build/test/tests/tarnwick-agent-next"
project="$(sed -n 's/^project(tarnwick-agent VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
next_version="${project%.*}.$((${project##*.} + 1))"
rounds=3
while (($#)); do
    case "$1" in
    --agent) agent_bin="$2"; shift 2 ;;
    --next) next_bin="$2"; shift 2 ;;
    --next-version) next_version="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
for bin in "$agent_bin" "$next_bin"; do
    [[ -x "$bin" ]] || { echo "missing $bin (this script builds nothing)" >&2; exit 2; }
done
[[ -d "$PEERS/node_modules/@modelcontextprotocol/sdk" ]] || {
    echo "missing $PEERS/node_modules: run scripts/setup.sh" >&2
    exit 2
}

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-update-bench.XXXXXX")"
site_pid=""
agent_pid=""

# The agents a round leaves running from its install folder (the new build and its keeper).
install_pids() {
    local proc
    for proc in /proc/[0-9]*; do
        [[ "$(readlink "$proc/exe" 2>/dev/null)" == "$1/tarnwick-agent" ]] && echo "${proc#/proc/}"
    done
    return 0
}

cleanup() {
    local folder pid
    stop_process "$agent_pid" INT
    for folder in "$work"/round-*; do
        for pid in $(install_pids "$folder"); do stop_process "$pid" TERM; done
    done
    stop_process "$site_pid" TERM
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The release site with the packed second build.
mkdir -p "$work/site" "$work/pack/package"
cp "$next_bin" "$work/pack/package/tarnwick-agent"
tar --use-compress-program='gzip -1' -cf "$work/site/release.tgz" -C "$work/pack" package
sha="$(sha256sum "$work/site/release.tgz" | cut -d' ' -f1)"
node "$PEERS/release_site.mjs" "$work/site" >"$work/site.log" 2>&1 </dev/null &
site_pid=$!
wait_for_line "$work/site.log" '"port"' "$site_pid"
site="http://127.0.0.1:$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/site.log")"
printf '{"/api/version":{"json":{"version":"%s","download":"%s/release.tgz","sha256":"%s"}},"/release.tgz":{"file":"release.tgz"}}' \
    "$next_version" "$site" "$sha" >"$work/site/routes.json"

echo "agent: $agent_bin -> $next_bin ($next_version, tarball $(stat -c %s "$work/site/release.tgz") bytes)"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)"
token="$(openssl rand -hex 32)"
for round in $(seq 1 "$rounds"); do
    folder="$work/round-$round"
    mkdir -p "$folder/etc" "$folder/tmp" "$folder/ProgramData"
    cp "$agent_bin" "$folder/tarnwick-agent"
    port="$(free_port)"
    cat >"$folder/etc/config.yaml" <<EOC
server:
  host: "127.0.0.1"
  port: $port
  device_token: "$token"
platform:
  console_url: null
  download_url: "$site"
EOC
    echo "device.example" >"$folder/etc/tarnwick-agent.hostname"
    ProgramData="$folder/ProgramData" TARNWICK_TEST_NPM_REGISTRY="$site/npm" TARNWICK_NO_PAUSE=1 \
        TARNWICK_REGISTRY_FILE=/nonexistent TMPDIR="$folder/tmp" \
        "$folder/tarnwick-agent" "$folder/etc/config.yaml" >"$folder.log" 2>&1 </dev/null &
    agent_pid=$!
    wait_for_line "$folder.log" "Server started" "$agent_pid"
    result="$(node "$PEERS/update_e2e.mjs" "http://127.0.0.1:$port/mcp" "$token" "$next_version" 30000)"
    wait_gone "$agent_pid" 10 || true
    agent_pid=""
    echo "round $round: $result"
    for pid in $(install_pids "$folder"); do stop_process "$pid" TERM; done
done
