#!/usr/bin/env bash
# Start-up time of the agent with large session logs: the time from launch to "Server
# started." from a fresh portable folder, without session logs and with --mb MB of them (three
# logs of a session that printed a lot: 4 KiB output records, with a command started and ended
# every so often, as the writer leaves them), all of which start-up's retention and recovery
# go through. Prints each run and the medians. Builds nothing; run it once per agent binary to
# compare two builds.
#
# Usage: bench/startup_logs.sh [agent binary] [--calls N] [--mb N]
#   agent binary  default build/release/tarnwick-agent, else build/h10/tarnwick-agent
#   --calls N     starts of each kind (default 5)
#   --mb N        megabytes of session logs (default 300)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Start-up with the logs took seconds before it read them line by line.
START_TIMEOUT_S=${START_TIMEOUT_S:-120}
source "$ROOT/bench/agent_lib.sh"

LOGS=3
calls=5
mb=300
bench_args "$@"
bench_setup startup-logs

# The logs, written once and copied into each fresh folder.
python3 - "$work/logs" "$LOGS" "$mb" <<'EOF'
import json, os, sys, time
folder, logs, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder)
text = ("\x1b[0m\n" + "x" * 75) * 51
body = json.dumps(text)
now = int(time.time())
for log in range(logs):
    sid = f"term-busy-{log}"
    seq, size, command = 0, 0, 0
    with open(os.path.join(folder, sid + ".jsonl"), "w") as out:
        out.write(json.dumps({"createdAt": now, "id": sid, "type": "session", "version": 1},
                             separators=(",", ":")) + "\n")
        while size < mb * 1024 * 1024 // logs:
            ms = now * 1000 + command
            seq += 1
            out.write(f'{{"seq":{seq},"ts":{now},"ts_ms":{ms},"kind":"command/start",'
                      f'"command":"make step-{command}"}}\n')
            for _ in range(1000):
                seq += 1
                line = f'{{"seq":{seq},"ts":{now},"ts_ms":{ms},"kind":"output","text":{body}}}\n'
                out.write(line)
                size += len(line)
            seq += 1
            out.write(f'{{"seq":{seq},"ts":{now},"ts_ms":{ms},"kind":"command/end","exit_code":0}}\n')
            command += 1
EOF
echo "agent:   $agent_bin ($(stat -c %s "$agent_bin") bytes)"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "logs:    $(du -sm "$work/logs" | cut -f1) MB in $LOGS session logs"

# Milliseconds from launch to "Server started." with the logs of folder $1 (none when empty).
start_ms() {
    local folder="$work/agent"
    rm -rf "$folder" "$folder.log"
    mkdir -p "$folder"
    [[ -n "$1" ]] && cp -r "$1" "$folder/sessions"
    local started
    started="$(date +%s%N)"
    start_agent "$agent_bin" "$folder" "$token" >&2
    echo $((($(date +%s%N) - started) / 1000000))
    stop_process "$agent_pid" INT
    agent_pid=""
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

for kind in none logs; do
    samples=()
    for ((i = 0; i < calls; ++i)); do
        if [[ "$kind" == none ]]; then ms="$(start_ms "")"; else ms="$(start_ms "$work/logs")"; fi
        samples+=("$ms")
        echo "start $((i + 1)) ($kind): $ms ms"
    done
    echo "median start ($kind): $(median "${samples[@]}") ms"
done
