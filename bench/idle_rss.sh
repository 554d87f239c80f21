#!/usr/bin/env bash
# Idle memory of the agent: starts it from a fresh portable folder (every plugin registers at
# start), waits until start-up has settled, and prints its resident set several times over:
# VmRSS, the anonymous and file-backed shares, and the largest mappings. Builds nothing.
#
# Usage: bench/idle_rss.sh [agent binary] [--calls N]
#   agent binary  default build/release/tarnwick-agent, else build/h10/tarnwick-agent
#   --calls N     samples, one a second after the settle time (default 5)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/bench/agent_lib.sh"

# Start-up's one-off work is over a few seconds after "Server started".
SETTLE_S=${SETTLE_S:-5}
calls=5
bench_args "$@"
bench_setup idle-rss

start_agent "$agent_bin" "$work/agent" "$token"
echo "agent:   $agent_bin ($(stat -c %s "$agent_bin") bytes), pid $agent_pid"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "threads: $(ls "/proc/$agent_pid/task" | wc -l)"
sleep "$SETTLE_S"

status_kb() { sed -n "s/^$1:\s*\([0-9]*\) kB/\1/p" "/proc/$agent_pid/status"; }
samples=()
for ((i = 0; i < calls; ++i)); do
    rss="$(status_kb VmRSS)"
    samples+=("$rss")
    echo "sample $((i + 1)): VmRSS $rss kB (anonymous $(status_kb RssAnon) kB, file $(status_kb RssFile) kB)"
    sleep 1
done
median="$(printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(((calls + 1) / 2))p")"
echo "median VmRSS: $median kB ($(awk -v k="$median" 'BEGIN { printf "%.1f MiB, %.1f MB", k / 1024, k * 1.024 / 1000 }'))"
echo "largest mappings (kB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6; if (name == "") name = "[anonymous]" }
     /^Rss:/ { rss[name] += $2 }
     END { for (n in rss) if (rss[n] >= 64) printf "  %6d %s\n", rss[n], n }' \
    "/proc/$agent_pid/smaps" | sort -rn | head -n 12
