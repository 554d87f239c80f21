#!/usr/bin/env bash
# The session-records read of a large log: GET /api/sessions/<id> for a session whose audit
# log is --mb MB (output records of 4 KiB with a command every so often, as a busy terminal
# leaves it), asked for by --readers requests at once. For each agent binary given (for
# example an earlier build and this one, in the same run) it prints the time until the last
# answer is in, the bytes answered, and how far the agent's peak resident memory rose above
# its size before the requests. Builds nothing.
#
# Usage: bench/session_records_e2e.sh [agent binary...] [--mb N] [--readers N]
#   agent binary  default build/release/tarnwick-agent, else build/h10/tarnwick-agent
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/bench/agent_lib.sh"

binaries=()
mb=100
readers=2
while (($#)); do
    case "$1" in
    --mb) mb="$2"; shift 2 ;;
    --readers) readers="$2"; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) binaries+=("$1"); shift ;;
    esac
done
((${#binaries[@]})) || binaries+=("")

# A field of /proc/<pid>/status in kB.
status_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# Writes the busy log of session $2 (about $3 MB) to $1.
write_busy_log() {
    python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
path, sid, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = list("x" * 4096)
for i in range(0, 4096 - 4, 80):
    text[i:i + 5] = "\x1b[0m\n"
text = "".join(text)
dump = lambda v: json.dumps(v, separators=(",", ":"))
commands, start_ms = 20, 1_700_000_000_000
per_command = mb * 1024 * 1024 // 4200 // commands
seq = 0
with open(path, "w") as out:
    out.write(dump({"createdAt": 1, "id": sid, "type": "session", "version": 1}) + "\n")
    for c in range(commands):
        ts = start_ms + c * 1000
        seq += 1
        out.write(dump({"seq": seq, "ts": ts // 1000, "ts_ms": ts, "kind": "command/start",
                        "command": f"make step-{c}"}) + "\n")
        for _ in range(per_command):
            seq += 1
            out.write(dump({"seq": seq, "ts": ts // 1000, "ts_ms": ts + 1, "kind": "output",
                            "text": text}) + "\n")
        seq += 1
        out.write(dump({"seq": seq, "ts": ts // 1000, "ts_ms": ts + 2, "kind": "command/end",
                        "exit_code": 0}) + "\n")
EOF
}

for given in "${binaries[@]}"; do
    agent_bin="$given"
    bench_setup session-records
    start_agent "$agent_bin" "$work/agent" "$token"
    mkdir -p "$work/agent/sessions"
    write_busy_log "$work/agent/sessions/term-busy-0.jsonl" term-busy-0 "$mb"
    log_bytes=$(stat -c %s "$work/agent/sessions/term-busy-0.jsonl")
    print_setup
    idle_kb=$(status_kb "$agent_pid" VmRSS)
    echo 5 >"/proc/$agent_pid/clear_refs"
    started=$(date +%s%N)
    pids=()
    for ((i = 0; i < readers; i++)); do
        curl -s -o "$work/answer.$i" -H "Authorization: Bearer $token" \
            "http://127.0.0.1:$agent_port/api/sessions/term-busy-0" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    took_ms=$((($(date +%s%N) - started) / 1000000))
    peak_kb=$(status_kb "$agent_pid" VmHWM)
    after_kb=$(status_kb "$agent_pid" VmRSS)
    answered=$(stat -c %s "$work/answer.0")
    python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); assert a["found"] and a["events"][-1]["kind"]=="command/end", "bad answer"' "$work/answer.0"
    echo "log: $((log_bytes / 1048576)) MiB; $readers readers at once: last answer after $took_ms ms, $((answered / 1048576)) MiB each"
    echo "agent memory: idle $((idle_kb / 1024)) MiB, peak $((peak_kb / 1024)) MiB (+$(((peak_kb - idle_kb) / 1024)) MiB), after $((after_kb / 1024)) MiB"
    echo
    bench_cleanup
    trap - EXIT
done
