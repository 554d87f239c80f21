#!/usr/bin/env bash
# End-to-end benchmark of the file-transfer tools against reference clients on the same
# servers: a terminal_sftp download of --mb MiB from a local OpenSSH server (own keys and
# config, internal SFTP server) beside OpenSSH's `sftp -b` with the same key, and a
# system_file_download of the same file from a local HTTP server (tests/peers/http_files.py)
# beside `curl -o`. Each figure is the best of --rounds runs, connect included, the reference
# and the agent taking turns so that both meet the same load; the agent's
# peak RSS growth over the SFTP downloads is printed too. Builds nothing.
#
# Usage: bench/transfer_e2e.sh [agent binary] [--mb N (100)] [--rounds N (3)]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

agent_bin=""
mb=100
rounds=3
while (($#)); do
    case "$1" in
    --mb) mb="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) agent_bin="$1"; shift ;;
    esac
done
bench_setup transfer
sshd_pid=""
http_pid=""
cleanup_peers() {
    stop_process "$sshd_pid" TERM
    stop_process "$http_pid" TERM
    bench_cleanup
}
trap cleanup_peers EXIT

mkdir -p "$work/served" "$work/got"
head -c "$((mb * 1024 * 1024))" /dev/urandom >"$work/served/file.bin"
bytes=$(stat -c %s "$work/served/file.bin")

# The SSH server: own host key, the client key authorized, the internal SFTP server.
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key" </dev/null
ssh_port="$(free_port)"
cat >"$work/sshd_config" <<EOC
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile none
PermitRootLogin yes
StrictModes no
UsePAM no
AuthorizedKeysFile $work/client_key.pub
PasswordAuthentication no
KbdInteractiveAuthentication no
LogLevel ERROR
Subsystem sftp internal-sftp
EOC
/usr/sbin/sshd -D -e -f "$work/sshd_config" -p "$ssh_port" 2>"$work/sshd.log" &
sshd_pid=$!

python3 "$PEERS/http_files.py" "$work/served" >"$work/http.out" 2>&1 &
http_pid=$!
wait_for_line "$work/http.out" "^port " "$http_pid"
http_port="$(sed -n 's/^port //p' "$work/http.out")"

start_agent "$agent_bin" "$work/agent" "$token"
sleep 1
echo "agent:   $agent_bin ($(stat -c %s "$agent_bin") bytes), pid $agent_pid"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file:    $bytes bytes, best of $rounds rounds, connect included"

# Wall time in ms of running "$@" once.
run_ms() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
# Ms of one call of tool $1 with arguments $2 through the agent.
agent_ms() {
    node "$ROOT/bench/transfer_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" \
        --token "$token" --peers "$PEERS" --tool "$1" --args "$2" --rounds 1 |
        node -e 'const r=JSON.parse(require("fs").readFileSync(0,"utf8"));
                 if (r.answer.ok === false || r.answer.error) { console.error(JSON.stringify(r.answer)); process.exit(1); }
                 console.log(Math.round(r.ms[0]))'
}
min() { if [[ -z "$1" || $2 -lt $1 ]]; then echo "$2"; else echo "$1"; fi; }
rate() { awk -v b="$bytes" -v ms="$1" 'BEGIN { printf "%.1f MiB/s", b / 1048576 / (ms / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", 100 * b / a }'; }
hwm_kib() { sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$agent_pid/status"; }

echo "get $work/served/file.bin $work/got/sftp.bin" >"$work/batch"
sftp_args='{"op":"download","host":"127.0.0.1","user":"root","port":'"$ssh_port"',"key_path":"'"$work/client_key"'","remote_path":"'"$work/served/file.bin"'","local_path":"'"$work/got/agent-sftp.bin"'"}'
url_args='{"url":"http://localhost:'"$http_port"'/file.bin","path":"'"$work/got/agent-url.bin"'"}'
rss_before=$(ps -o rss= -p "$agent_pid" | tr -d ' ')
hwm_before=$(hwm_kib)
# Each round runs the reference client and the agent back to back, so that both meet the
# same load on the machine.
sftp_ms="" agent_sftp_ms="" curl_ms="" agent_url_ms=""
for ((i = 0; i < rounds; i++)); do
    sftp_ms=$(min "$sftp_ms" "$(run_ms sftp -b "$work/batch" -i "$work/client_key" -P "$ssh_port" \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes root@127.0.0.1)")
    agent_sftp_ms=$(min "$agent_sftp_ms" "$(agent_ms terminal_sftp "$sftp_args")")
done
hwm_after=$(hwm_kib)
for ((i = 0; i < rounds; i++)); do
    curl_ms=$(min "$curl_ms" "$(run_ms curl -s -o "$work/got/curl.bin" "http://localhost:$http_port/file.bin")")
    agent_url_ms=$(min "$agent_url_ms" "$(agent_ms system_file_download "$url_args")")
done
for copy in sftp agent-sftp curl agent-url; do
    cmp -s "$work/served/file.bin" "$work/got/$copy.bin" || { echo "$copy copy differs" >&2; exit 1; }
done

printf '%-34s %8s ms  %s\n' "sftp -b (OpenSSH)" "$sftp_ms" "$(rate "$sftp_ms")"
printf '%-34s %8s ms  %s  (%s of sftp; goal >= 80%%)\n' "terminal_sftp download" "$agent_sftp_ms" \
    "$(rate "$agent_sftp_ms")" "$(ratio "$agent_sftp_ms" "$sftp_ms")"
printf '%-34s %8s ms  %s\n' "curl -o" "$curl_ms" "$(rate "$curl_ms")"
printf '%-34s %8s ms  %s  (%s of curl; goal >= 90%%)\n' "system_file_download" "$agent_url_ms" \
    "$(rate "$agent_url_ms")" "$(ratio "$agent_url_ms" "$curl_ms")"
echo "agent RSS before the SFTP downloads: $rss_before KiB; peak RSS during them $hwm_after KiB (growth at most $((hwm_after - rss_before)) KiB; peak before $hwm_before KiB)"
