// Drives rounds of session churn with the SDK client and prints the agent's resident memory
// after each: open a pty session, have it print a large output with terminal_execute, close it.
// Usage: node memory_rounds_client.mjs --url URL --token T --peers DIR --pid PID --rounds N
//        --bytes N --settle-ms N
import {readFileSync} from 'node:fs';
import {connectAgent, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-memory-bench');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// VmRSS of the agent in KiB, from /proc/<pid>/status.
function rss_kib() {
    const line = readFileSync(`/proc/${args.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
    return Number(line.split(/\s+/)[1]);
}
const mib = (kib) => (kib / 1024).toFixed(1);

const rounds = Number(args.rounds);
const bytes = Number(args.bytes);
const settle = Number(args['settle-ms']);
const command = `head -c ${bytes} /dev/zero | tr '\\0' x; echo`;
console.log(`round 0: RSS ${mib(rss_kib())} MiB`);
for (let round = 1; round <= rounds; ++round) {
    const t0 = process.hrtime.bigint();
    const id = await call('terminal_open', {kind: 'pty'});
    const run = await call('terminal_execute', {session_id: id, command, timeout_secs: 300});
    await call('terminal_close', {session_id: id});
    // The session's drainer finishes its close-out after the close returns.
    await sleep(settle);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    console.log(`round ${round}: RSS ${mib(rss_kib())} MiB (${run.wait_reason}, ${ms.toFixed(0)} ms)`);
}
await client.close();
