#!/usr/bin/env bash
# The owner under another account's connections that prove nothing: for each agent binary given
# (say, the release before and after a change) and each flood, the agent runs with its browser
# server while uid 65534 floods it for SECONDS seconds (tests/peers/connection_flood.py):
#   burst  16 threads open 50 connections at a time to 127.0.0.1:9229 and to the panel page
#          (GET /panel/), hold each burst 300 ms and reset it;
#   idle   3 processes, each allowed EACH_FILES descriptors, keep IDLE_EACH connections each
#          open to the agent's port with one byte of a request, opening a new one for each the
#          agent closes; the agent starts with its open-files limit at AGENT_FILES (soft:hard),
#          which the flood goes past;
#   hop    3 processes, each allowed EACH_FILES descriptors, keep IDLE_EACH connections each
#          open to every listener of the browser server's processes that they find (TCP ports and
#          Unix sockets in the socket tables, as `ss` shows them to anyone), with the agent at its
#          default open-files limit (hop) or at AGENT_FILES (hop-limited); the owner's 4 threads
#          meanwhile POST an MCP initialize to 9229 one after another (and end its session),
#          after 20 s of the same before the flood, so that node is measured warm;
#   refusals  for REFUSAL_SECONDS (a minute unless given), with the agent at AGENT_FILES: 8
#          threads send GET /api/status with a wrong token (connection_flood.py refused), 8
#          threads burst keyless connections to 127.0.0.1:9229, and in the last quarter the idle
#          flood holds connections past the budget; what matters here is what the logs take.
# Meanwhile (burst, idle) the owner's SDK client calls system_file_read on a small file one call
# after another (tests/peers/call_loop.mjs), and the owner's 6 threads make one connection after
# another to 9229 (GET /) and to the panel page (connection_flood.py timed).
# Prints, per agent and flood: the owner's calls (p50/p99/max, errors), the owner's connections
# to 9229 (answered, refused as busy, failed; connect-to-answer p50/p99/max) and panel pages
# (with the token), what the flood made, the agent's open-files limit and open files (before,
# at the flood's end, 5 s later), and how long SIGINT took to stop it; for the hop floods the
# listeners found, the owner's initializes (answered, failed, p50/p99/max) and node's memory;
# for the refusals, the bytes access.log and agent.log took (their moved-aside and rolled files
# counted; a log that was moved aside more than once took more) and whether the owner's line
# written before the flood is still in access.log. Runs as root; port 9229 must be free (run it
# in a network namespace of its own). Builds nothing.
#
# Usage: bench/owner_connection_flood.sh <agent binary>...
#        [--flood burst|idle|hop|hop-limited|refusals|both|all]
#        [--seconds N] [--refusal-seconds N] [--agent-files SOFT:HARD] [--idle-each N]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

seconds=20
refusal_seconds=60
floods=(burst idle)
agent_files=1024:4096
idle_each=3000
flooders=3
agents=()
while (($#)); do
    case "$1" in
    --flood)
        case "$2" in
        both) floods=(burst idle) ;;
        all) floods=(burst idle hop hop-limited refusals) ;;
        *) floods=("$2") ;;
        esac
        shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --refusal-seconds) refusal_seconds="$2"; shift 2 ;;
    --agent-files) agent_files="$2"; shift 2 ;;
    --idle-each) idle_each="$2"; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agents+=("$1"); shift ;;
    esac
done
if ((${#agents[@]} == 0)) || [[ "$(id -u)" != 0 ]]; then
    echo "usage: $0 <agent binary>... (as root)" >&2
    exit 2
fi
require_playwright_peers "$PEERS"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$@"; }

# The bytes of the log files of the agent in $work whose names begin with $1.
log_bytes() {
    local total=0 file
    for file in "$work/agent/logs/$1"*; do
        [[ -f "$file" ]] && total=$((total + $(stat -c %s "$file")))
    done
    echo "$total"
}

# The refusals flood: what a minute (or $refusal_seconds) of them costs the logs.
refusal_flood() {
    bench_setup connection-flood
    agent_launcher=(prlimit "--nofile=$agent_files")
    start_agent_with_playwright "$agent_bin" "$PEERS"
    curl -s -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$agent_port/api/status"
    sleep 1.5
    local access_before agent_before
    access_before=$(log_bytes access.log)
    agent_before=$(log_bytes agent.)
    flood_pids=()
    # The idle connections come for the last quarter only: they fill the port's queue, which
    # slows the wrong-token requests on the same port.
    local idle_seconds=$((refusal_seconds / 4))
    (sleep $((refusal_seconds - idle_seconds)); start_idle_flooders "$idle_seconds" "panel:$agent_port"; wait) &
    flood_pids+=($!)
    as_nobody "$PEERS/connection_flood.py" burst "$refusal_seconds" 8 gate:9229 \
        >"$work/burst.json" 2>&1 &
    flood_pids+=($!)
    as_nobody "$PEERS/connection_flood.py" refused "$refusal_seconds" 8 "$agent_port" \
        >"$work/refused.json" 2>&1 || true
    for pid in "${flood_pids[@]}"; do wait "$pid" || true; done
    stop_agent_timed
    local kept="gone"
    grep -q "^GET /api/status 200 " "$work/agent/logs/access.log" 2>/dev/null && kept="still there"
    echo "  refusals for $refusal_seconds s:"
    /usr/bin/python3 - "$work" <<'EOF'
import glob, json, sys
work = sys.argv[1]
def last(path):
    try:
        return json.loads(open(path).read().strip().splitlines()[-1])
    except Exception as e:
        return {"fatal": str(e)}
refused = last(f"{work}/refused.json")
burst = last(f"{work}/burst.json")
idle = [last(p) for p in sorted(glob.glob(f"{work}/flood.*.json"))]
answers = sum(refused.get("status", {}).values())
print(f"    flood: {answers} wrong-token requests answered {refused.get('status')}, "
      f"{burst.get('connected', '?')} keyless connections to 9229, "
      f"{sum(f.get('closed_by_server', 0) for f in idle)} idle connections closed for room")
EOF
    echo "    logs: access.log took $(($(log_bytes access.log) - access_before)) bytes," \
        "agent.log $(($(log_bytes agent.) - agent_before)) bytes (a stop writes the counts);" \
        "the owner's line written before: $kept; SIGINT: $stopped"
    agent_pid=""
    bench_cleanup
    trap - EXIT
}

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "floods of uid 65534 for $seconds s; the owner: system_file_read in a loop, 6 threads of connections to 9229 and the panel page (hop floods: 4 threads of initializes on 9229)"

# Starts $flooders idle floods of uid 65534 for $1 seconds against the targets that follow, each
# from a loopback address of its own with $idle_each connections; their pids in flood_pids,
# their counts in $work/flood.N.json.
start_idle_flooders() {
    local each_files=$((idle_each + 100)) i flood_seconds="$1"
    shift
    flood_pids=()
    for i in $(seq 0 $((flooders - 1))); do
        prlimit "--nofile=$each_files:$each_files" setpriv --reuid=65534 --regid=65534 \
            --clear-groups /usr/bin/python3 "$PEERS/connection_flood.py" idle "$flood_seconds" \
            "$idle_each" "127.0.0.$((10 + i))" "$@" >"$work/flood.$i.json" 2>&1 &
        flood_pids+=($!)
    done
}

# The browser server's node: the newest process that loaded the gate module.
server_node() { pgrep -f -n -- "--require .*tarnwick-browser-gate" || true; }

# The listeners of the browser server's processes (node and its descendants), as targets of
# connection_flood.py: TCP ports and named Unix sockets.
server_listeners() {
    local node pids
    node=$(server_node)
    [[ -n "$node" ]] || return 0
    pids=$(ps -e -o pid=,ppid= | awk -v root="$node" '
        { parent[$1] = $2 } END { tree[root] = 1
          for (grew = 1; grew;) { grew = 0; for (p in parent) if (!(p in tree) && (parent[p] in tree)) { tree[p] = 1; grew = 1 } }
          for (p in tree) print p }')
    for pid in $pids; do
        ss -Hltnp | awk -v pid="pid=$pid," 'index($0, pid) { n = split($4, a, ":"); print "gate:" a[n] }'
        ss -Hlxp | awk -v pid="pid=$pid," 'index($0, pid) && $5 != "*" { print "unix:" $5 }'
    done | sort -u
}

# Node's resident memory in kB.
node_rss() {
    local node
    node=$(server_node)
    if [[ -n "$node" ]]; then awk '/^VmRSS:/ {print $2}' "/proc/$node/status"; else echo 0; fi
}

# Runs one hop flood against the agent started in $work; prints its figures.
hop_flood() {
    local flood="$1" limit targets rss_before rss_most rss rss_after timed_pid pid
    limit=$(awk '/^Max open files/ {print $4}' "/proc/$agent_pid/limits")
    mapfile -t targets < <(server_listeners)
    /usr/bin/python3 "$PEERS/connection_flood.py" timed 20 4 serverInfo init:9229 >/dev/null 2>&1 || true
    rss_before=$(node_rss)
    start_idle_flooders "$seconds" "${targets[@]}"
    /usr/bin/python3 "$PEERS/connection_flood.py" timed "$seconds" 4 serverInfo init:9229 \
        >"$work/timed.json" 2>&1 &
    timed_pid=$!
    rss_most=$rss_before
    while kill -0 "$timed_pid" 2>/dev/null; do
        rss=$(node_rss)
        ((rss > rss_most)) && rss_most=$rss
        sleep 0.5
    done
    wait "$timed_pid" || true
    for pid in "${flood_pids[@]}"; do wait "$pid" || true; done
    sleep 5
    rss_after=$(node_rss)
    stop_agent_timed
    echo "  $flood flood (agent's open-files limit $limit):"
    echo "    listeners of the server's processes: ${targets[*]:-none}"
    /usr/bin/python3 - "$work" <<'EOF'
import glob, json, sys
work = sys.argv[1]
def last(path):
    try:
        return json.loads(open(path).read().strip().splitlines()[-1])
    except Exception as e:
        return {"fatal": str(e)}
timed = last(f"{work}/timed.json").get("init:9229", {})
total = timed.get("read", 0) + timed.get("failed", 0)
good = timed.get("token", 0)
share = f"{100 * good / total:.2f}%" if total else "-"
print(f"    owner's initializes on 9229: {total}, {good} answered ({share}), {total - good} failed; "
      f"p50 {timed.get('ms_p50')} ms, p99 {timed.get('ms_p99')} ms, max {timed.get('ms_max')} ms")
floods = [last(p) for p in sorted(glob.glob(f"{work}/flood.*.json"))]
made = sum(f.get("connected", 0) for f in floods)
failed = sum(f.get("failed", 0) for f in floods)
most = sum(f.get("most_open", 0) for f in floods)
fatal = [f["fatal"][:200] for f in floods if "fatal" in f]
print(f"    flood: {made} connections made, {failed} refused, {most} open at most" + (f"; {fatal}" if fatal else ""))
EOF
    echo "    node's memory: $rss_before kB before, $rss_most kB at most, $rss_after kB 5 s after; SIGINT: $stopped"
}
for agent_bin in "${agents[@]}"; do
    echo
    echo "agent: $agent_bin"
    for flood in "${floods[@]}"; do
        if [[ "$flood" == refusals ]]; then
            refusal_flood
            continue
        fi
        bench_setup connection-flood
        agent_launcher=()
        [[ "$flood" == idle || "$flood" == hop-limited ]] &&
            agent_launcher=(prlimit "--nofile=$agent_files")
        start_agent_with_playwright "$agent_bin" "$PEERS"
        if [[ "$flood" == hop* ]]; then
            hop_flood "$flood"
            agent_pid=""
            bench_cleanup
            trap - EXIT
            continue
        fi
        printf 'small\n' >"$work/small.txt"
        url="http://127.0.0.1:$agent_port/mcp"
        limit=$(awk '/^Max open files/ {print $4}' "/proc/$agent_pid/limits")
        before=$(open_files "$agent_pid")

        node "$PEERS/call_loop.mjs" "$url" "$token" system_file_read \
            "{\"path\":\"$work/small.txt\"}" "$seconds" >"$work/owner.json" 2>&1 &
        owner_pid=$!
        flood_pids=()
        if [[ "$flood" == burst ]]; then
            as_nobody "$PEERS/connection_flood.py" burst "$seconds" 16 gate:9229 \
                "panel:$agent_port" >"$work/flood.0.json" 2>&1 &
            flood_pids+=($!)
        else
            start_idle_flooders "$seconds" "panel:$agent_port"
        fi
        /usr/bin/python3 "$PEERS/connection_flood.py" timed "$seconds" 6 "$token" probe:9229 \
            "panel:$agent_port" >"$work/timed.json" 2>&1 || true
        for pid in "${flood_pids[@]}"; do wait "$pid" || true; done
        at_end=$(open_files "$agent_pid")
        sleep 5
        after=$(open_files "$agent_pid")
        finish_owner "$owner_pid"
        stop_agent_timed

        echo "  $flood flood:"
        print_owner_calls "$work/owner.json" "    "
        /usr/bin/python3 - "$work" "$agent_port" <<'EOF'
import glob, json, sys
work, port = sys.argv[1], sys.argv[2]
def last(path):
    try:
        return json.loads(open(path).read().strip().splitlines()[-1])
    except Exception as e:
        return {"fatal": str(e)}
timed = last(f"{work}/timed.json")
for target, seen in timed.items():
    if not isinstance(seen, dict):
        print(f"    owner's connections: {target}: {seen}")
        continue
    status = seen["status"]
    busy = sum(n for line, n in status.items() if line.startswith("HTTP/1.1 503"))
    refused = sum(n for line, n in status.items() if line.startswith("HTTP/1.1 403"))
    kind = "9229" if target.startswith("probe") else "panel page"
    extra = f", {seen['token']} with the token" if kind == "panel page" else f", {busy} refused as busy (503), {refused} as another account's (403)"
    total = seen["read"] + seen["failed"]
    share = f"{100 * (seen['read'] - busy - refused) / total:.2f}%" if total else "-"
    print(f"    owner's {kind}: {total} connections, {seen['read']} answered ({share} passed){extra}, {seen['failed']} failed; "
          f"connect to answer p50 {seen['ms_p50']} ms, p99 {seen['ms_p99']} ms, max {seen['ms_max']} ms")
floods = [last(p) for p in sorted(glob.glob(f"{work}/flood.*.json"))]
made = sum(f.get("connected", 0) for f in floods)
most = sum(f.get("most_open", 0) for f in floods)
fatal = [f["fatal"][:200] for f in floods if "fatal" in f]
print(f"    flood: {made} connections" + (f", {most} open at most" if most else "") + (f"; {fatal}" if fatal else ""))
EOF
        echo "    agent: open-files limit $limit; open files $before before, $at_end at the flood's end, $after 5 s later; SIGINT: $stopped"
        agent_pid=""
        bench_cleanup
        trap - EXIT
    done
done
