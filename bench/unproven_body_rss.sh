#!/usr/bin/env bash
# What requests that prove nothing cost while their bodies keep coming: for each agent binary
# given (say, the release before and after a change), the agent runs while uid 65534 holds
# CONNECTIONS connections (3,000 unless given) for SECONDS seconds (25 unless given), each a
# POST /mcp without a token whose first send carries BODY bytes of body (60 KB) and which then
# sends TRICKLE bytes (4 KB) a second, a connection the agent closes opened again at once
# (tests/peers/connection_flood.py bodies). The connections come from SOURCES loopback
# addresses in turn (1 unless given: each refusal waits out the address's back-off, so the agent
# holds every connection for a while), or with --sources 0 each from one of its own (the agent
# refuses each at once, and the flood opens connections as fast as it can). Meanwhile the
# owner's SDK client calls system_file_read on a small file one call after another
# (tests/peers/call_loop.mjs); it starts a few seconds before the flood, during which 20 such
# connections run for 2 s, and the starting figure is taken after that. Prints, per agent: its
# resident memory before the flood, at most during it, at the flood's end and 10 s after it
# (before and after also split into its own memory and the pages mapped from its files); the
# most it took per held connection; what the flood made; and the owner's calls (p50, p99, max,
# errors). Runs as root. Builds nothing.
#
# Usage: bench/unproven_body_rss.sh <agent binary>... [--connections N] [--seconds N]
#        [--body BYTES] [--trickle BYTES] [--sources N]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

connections=3000
seconds=25
body=61440
trickle=4096
after=10
sources=1
warm_up=6
warm_up_connections=20
agents=()
while (($#)); do
    case "$1" in
    --connections) connections="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --body) body="$2"; shift 2 ;;
    --trickle) trickle="$2"; shift 2 ;;
    --sources) sources="$2"; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agents+=("$1"); shift ;;
    esac
done
if ((${#agents[@]} == 0)) || [[ "$(id -u)" != 0 ]]; then
    echo "usage: $0 <agent binary>... (as root)" >&2
    exit 2
fi

rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# The resident memory of process $1 that is its own (heap, stacks) and that is mapped from files
# (its code), in kB: "anon/file".
split_of() { awk '/^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} END {print a "/" f}' "/proc/$1/status"; }

# Connections of uid 65534 for $1 seconds, $2 at a time, to the agent on $agent_port.
flood() {
    prlimit "--nofile=$(($2 + 200)):$(($2 + 200))" \
        setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 \
        "$PEERS/connection_flood.py" bodies "$1" "$2" "$agent_port" "$body" "$trickle" "$sources"
}

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "uid 65534 holds $connections connections for $seconds s from ${sources/#0/as many} loopback addresses, each POST /mcp without a token: $body bytes of body at once, then $trickle a second"
for agent_bin in "${agents[@]}"; do
    echo
    bench_setup unproven-body
    agent_launcher=()
    start_agent "$agent_bin" "$work/agent" "$token"
    print_setup
    printf 'small\n' >"$work/small.txt"
    url="http://127.0.0.1:$agent_port/mcp"
    started=$SECONDS
    node "$PEERS/call_loop.mjs" "$url" "$token" system_file_read \
        "{\"path\":\"$work/small.txt\"}" "$((warm_up + seconds + after))" >"$work/owner.json" 2>&1 &
    owner_pid=$!
    # The starting figure is taken once the agent has given back what start-up alone used, the
    # owner's calls have run a while, and a few of the flood's requests have run their code.
    flood 2 "$warm_up_connections" >/dev/null 2>&1 || true
    sleep "$((warm_up - (SECONDS - started)))" 2>/dev/null || true
    before=$(rss_of "$agent_pid")
    before_split=$(split_of "$agent_pid")

    flood "$seconds" "$connections" >"$work/flood.json" 2>&1 &
    flood_pid=$!
    most=$before
    while kill -0 "$flood_pid" 2>/dev/null; do
        rss=$(rss_of "$agent_pid")
        ((rss > most)) && most=$rss
        sleep 0.2
    done
    wait "$flood_pid" || true
    at_end=$(rss_of "$agent_pid")
    sleep "$after"
    later=$(rss_of "$agent_pid")
    later_split=$(split_of "$agent_pid")
    finish_owner "$owner_pid"
    stop_agent_timed

    echo "  resident memory: $before kB before, $most kB at most, $at_end kB at the flood's end, $later kB $after s after"
    echo "  of which the agent's own / mapped from files: $before_split kB before, $later_split kB after"
    /usr/bin/python3 - "$work" "$connections" "$before" "$most" "$later" "$after" <<'EOF'
import json, sys
work, connections, before, most, later, after = sys.argv[1], *map(int, sys.argv[2:])
try:
    flood = json.loads(open(f"{work}/flood.json").read().strip().splitlines()[-1])
except Exception as e:
    flood = {"fatal": str(e)}
held = flood.get("most_open", 0) or connections
print(f"  per held connection: {(most - before) / held:.1f} kB at most; "
      f"{(later - before) / 1024:.1f} MB above the start {after} s after the flood")
print(f"  flood: {flood}")
EOF
    print_owner_calls "$work/owner.json" "  "
    echo "  SIGINT: $stopped"
    agent_pid=""
    bench_cleanup
    trap - EXIT
done
