#!/usr/bin/env bash
# End-to-end benchmark of SSH sessions: starts an OpenSSH server of its own on a free loopback
# port and the agent from a fresh portable folder, then (bench/ssh_e2e_client.mjs) times
# terminal_execute of `true` in an SSH session beside a local one, and a cat of a large file
# in the SSH session until terminal_read reaches the end, beside OpenSSH's own client running
# `cat` on the same file (without and with a remote terminal), then one 3.8 MB terminal_write
# into `cat` in the SSH session and Ctrl+C during `yes`. Builds nothing; needs openssh-server
# (scripts/setup.sh).
#
# Usage: bench/ssh_e2e.sh [agent binary] [--calls N (50)] [--mb N (100)]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/tests/peers"
source "$ROOT/bench/agent_lib.sh"

calls=50
mb=100
bench_args "$@"
bench_setup ssh
sshd_pid=""
trap 'stop_process "$sshd_pid" TERM; bench_cleanup' EXIT

bytes=$((mb * 1000000))
make_text_file "$work/data.txt" "$bytes"

# The server: own host key, own client key, own config; the machine's sshd stays untouched.
mkdir -p /run/sshd "$work/sshd/home"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_ed25519" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/id_ed25519" </dev/null
cp "$work/sshd/id_ed25519.pub" "$work/sshd/authorized_keys"
# Sessions get a HOME of their own, so the account's start-up files play no part.
cat >"$work/sshd/sshd_config" <<EOC
SetEnv HOME=$work/sshd/home
ListenAddress 127.0.0.1
HostKey $work/sshd/host_ed25519
PidFile none
PermitRootLogin yes
StrictModes no
UsePAM no
AuthorizedKeysFile $work/sshd/authorized_keys
PasswordAuthentication no
LogLevel ERROR
EOC
ssh_port="$(free_port)"
/usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" -p "$ssh_port" 2>"$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null && break
    sleep 0.05
done

start_agent "$agent_bin" "$work/agent" "$token"
sleep 1
print_setup
node "$ROOT/bench/ssh_e2e_client.mjs" --url "http://127.0.0.1:$agent_port/mcp" --token "$token" \
    --peers "$PEERS" --calls "$calls" --target "root@127.0.0.1:$ssh_port" \
    --key "$work/sshd/id_ed25519" --file "$work/data.txt" --bytes "$bytes" --sink "$work/sink.txt" |
    tee "$work/client.out"
agent_rate="$(sed -n 's/^{"rate":\(.*\)}$/\1/p' "$work/client.out")"

ssh_cmd=(ssh -p "$ssh_port" -i "$work/sshd/id_ed25519" -o BatchMode=yes -o StrictHostKeyChecking=no
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@127.0.0.1)
t0=$(date +%s%N)
"${ssh_cmd[@]}" cat "$work/data.txt" >/dev/null
t1=$(date +%s%N)
print_against_reference "OpenSSH client cat" "$bytes" "$((t1 - t0))" "$agent_rate" 80
# The same cat through a remote pseudo-terminal, as a shell session's output always comes:
# what the server's own reading of a terminal allows.
t0=$(date +%s%N)
"${ssh_cmd[@]}" -tt cat "$work/data.txt" >/dev/null
t1=$(date +%s%N)
print_against_reference "OpenSSH client cat with a terminal (-tt)" "$bytes" "$((t1 - t0))" \
    "$agent_rate" 80
echo "agent RSS after: $(ps -o rss= -p "$agent_pid" | tr -d ' ') KiB"
