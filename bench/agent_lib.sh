# Shell helpers of the end-to-end benchmarks: the common command line, waiting for processes
# and log lines, a free port, a text file of a given size, and starting the agent from a fresh
# portable folder. Sourced, not run.

START_TIMEOUT_S=${START_TIMEOUT_S:-20}
STOP_TIMEOUT_S=${STOP_TIMEOUT_S:-10}

# Waits up to $2 seconds for process $1 to exit.
wait_gone() {
    local deadline=$((SECONDS + $2))
    while kill -0 "$1" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    ! kill -0 "$1" 2>/dev/null
}

# Stops process $1 (if it still runs) with signal $2, then SIGKILL after STOP_TIMEOUT_S.
stop_process() {
    if [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; then
        kill "-$2" "$1" 2>/dev/null || true
        wait_gone "$1" "$STOP_TIMEOUT_S" || kill -KILL "$1" 2>/dev/null || true
    fi
}

# Waits up to START_TIMEOUT_S for a line matching $2 in log $1 while process $3 lives.
wait_for_line() {
    local deadline=$((SECONDS + START_TIMEOUT_S))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        if ! kill -0 "$3" 2>/dev/null || ((SECONDS >= deadline)); then
            echo "did not start (no \"$2\"); its output:" >&2
            cat "$1" >&2
            return 1
        fi
        sleep 0.05
    done
}

free_port() {
    node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# Starts agent binary $1 from the fresh folder $2 with token $3 and extra YAML $4; sets
# agent_pid and agent_port, and leaves its output in $2.log. A launcher in the array
# agent_launcher (say, prlimit and its options) runs the agent when set; it must exec it.
start_agent() {
    local binary="$1" folder="$2" token="$3" extra="${4:-}"
    mkdir -p "$folder/etc" "$folder/tmp"
    cp "$binary" "$folder/tarnwick-agent"
    agent_port="$(free_port)"
    cat >"$folder/etc/config.yaml" <<EOC
server:
  host: "127.0.0.1"
  port: $agent_port
  device_token: "$token"
  proxy_secret: "$(openssl rand -hex 32)"
platform:
  console_url: null
  download_url: null
$extra
EOC
    # A private HOME: shells the agent starts never read the machine user's start-up files.
    mkdir -p "$folder/home"
    HOME="$folder/home" TARNWICK_NO_PAUSE=1 TARNWICK_REGISTRY_FILE=/nonexistent TMPDIR="$folder/tmp" \
        ${agent_launcher[@]+"${agent_launcher[@]}"} \
        "$folder/tarnwick-agent" "$folder/etc/config.yaml" >"$folder.log" 2>&1 </dev/null &
    agent_pid=$!
    wait_for_line "$folder.log" "Server started" "$agent_pid"
}

# Checks that the pinned @playwright/mcp of the test peers ($1) and Debian's chromium are
# there, or exits.
require_playwright_peers() {
    if [[ ! -f "$1/node_modules/@playwright/mcp/cli.js" || ! -x /usr/bin/chromium ]]; then
        echo "missing @playwright/mcp in $1 or /usr/bin/chromium: run scripts/setup.sh" >&2
        exit 2
    fi
}

# Starts agent binary $1 as start_agent does, in $work/agent with token $token, with a
# Playwright folder of node and the peers' ($2) packages, and waits for its browser server.
start_agent_with_playwright() {
    local pw="$work/agent/components/playwright"
    mkdir -p "$pw"
    ln -s "$(command -v node)" "$pw/node"
    ln -s "$2/node_modules" "$pw/node_modules"
    export PLAYWRIGHT_MCP_EXECUTABLE_PATH=/usr/bin/chromium
    start_agent "$1" "$work/agent" "$token"
    START_TIMEOUT_S=60 wait_for_line "$work/agent.log" \
        'playwright auto-start: {"port":9229,"status":"started"}' "$agent_pid"
}

# The first existing agent binary of the usual build folders, or $1 when given.
find_agent_binary() {
    local root="$1" given="$2" candidate
    if [[ -n "$given" ]]; then echo "$given"; return; fi
    for candidate in "$root/build/release/tarnwick-agent" "$root/build/h10/tarnwick-agent"; do
        if [[ -x "$candidate" ]]; then echo "$candidate"; return; fi
    done
}

# The common start of a benchmark script: checks the agent binary (in $agent_bin, resolved
# here), makes the work folder $work (named after $1) that an exit trap removes together
# with the agent it stops, and draws the device token $token.
bench_setup() {
    agent_bin="$(find_agent_binary "$ROOT" "$agent_bin")"
    if [[ -z "$agent_bin" || ! -x "$agent_bin" ]]; then
        echo "no agent binary (pass its path; this script builds nothing)" >&2
        exit 2
    fi
    work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-$1-bench.XXXXXX")"
    agent_pid=""
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
    token="$(openssl rand -hex 32)"
}

bench_cleanup() {
    stop_process "$agent_pid" INT
    wait 2>/dev/null || true
    rm -rf "$work"
}

# Reads the common command line: [agent binary] [--calls N] [--mb N]; sets agent_bin, calls
# and mb (defaults set before the call stay). -h prints the script's header comment.
bench_args() {
    agent_bin=""
    while (($#)); do
        case "$1" in
        --calls) calls="$2"; shift 2 ;;
        --mb) mb="$2"; shift 2 ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) agent_bin="$1"; shift ;;
        esac
    done
}

# Writes $2 bytes of printable lines to $1, so a terminal passes them unchanged but for its
# line ends.
make_text_file() {
    # (yes ends on the closed pipe, which pipefail would count as a failure.)
    (set +o pipefail; yes 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ' |
        head -c "$2" >"$1")
}

# The agent and machine lines every report starts with.
print_setup() {
    echo "agent:   $agent_bin ($(stat -c %s "$agent_bin") bytes), pid $agent_pid"
    echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1); load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Prints the reference's rate ($1: what it is, $2 bytes in $3 ns) and the agent's rate $4
# (MB/s) as a share of it, with the goal $5 (percent).
print_against_reference() {
    awk -v what="$1" -v b="$2" -v ns="$3" -v agent="$4" -v goal="$5" 'BEGIN {
        rate = b / 1e6 / (ns / 1e9)
        printf "%s: %.0f MB in %.0f ms: %.1f MB/s\n", what, b / 1e6, ns / 1e6, rate
        printf "  agent / %s: %.0f%% (goal: at least %d%%)\n", what, 100 * agent / rate, goal
    }'
}

# Prints, after "$2owner's calls: ", what the owner's calls recorded in file $1 by
# tests/peers/call_loop.mjs came to: how many, how many errors, p50, p99 and max.
print_owner_calls() {
    /usr/bin/python3 - "$1" "$2" <<'EOF'
import json, sys
try:
    owner = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
except Exception as e:
    owner = {"fatal": str(e)}
ms = sorted(owner.get("ms", []))
at = lambda q: f"{ms[min(len(ms) - 1, int(q * (len(ms) - 1)))]:.1f}" if ms else "-"
fatal = f" ({owner['fatal'][:200]})" if "fatal" in owner else ""
print(f"{sys.argv[2]}owner's calls: {len(ms)}, {owner.get('errors', '?')} errors{fatal}; "
      f"p50 {at(0.5)} ms, p99 {at(0.99)} ms, max {at(1)} ms")
EOF
}

# The number of open descriptors of process $1.
open_files() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# Waits up to two minutes for the owner's client, process $1 (an agent that stalls may hold its
# last call up), then ends it.
finish_owner() {
    for _ in $(seq 1200); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    stop_process "$1" KILL
}

# Stops the agent ($agent_pid) with SIGINT and sets `stopped` to how long it took to end, or to
# a note that it did not within 30 s (it is killed then).
stop_agent_timed() {
    local started
    started=$(date +%s.%N)
    kill -INT "$agent_pid"
    stopped="did not stop within 30 s"
    if wait_gone "$agent_pid" 30; then
        stopped="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f s", b - a }')"
    fi
    stop_process "$agent_pid" KILL
}
