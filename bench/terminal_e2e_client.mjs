// Times the terminal tools end to end with the SDK client: terminal_execute of a trivial
// command (median of N, beside the minimum the tool's own waits impose), and the throughput of
// a large output typed through terminal_execute and read back with terminal_read.
// Usage: node terminal_e2e_client.mjs --url URL --token T --peers DIR --calls N --file PATH --bytes N
import {connectAgent, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-terminal-bench');
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const id = await call('terminal_open', {kind: 'pty'});
for (let i = 0; i < 3; ++i) await call('terminal_execute', {session_id: id, command: 'true'});

const calls = Number(args.calls);
const times = [];
let reasons = new Set();
for (let i = 0; i < calls; ++i) {
    const t0 = process.hrtime.bigint();
    const r = await call('terminal_execute', {session_id: id, command: 'true'});
    times.push(ms(t0));
    reasons.add(r.wait_reason);
}
times.sort((a, b) => a - b);
// Settle: one 50 ms poll with no new output before typing; completion: the wait wakes on the
// shell's output and ends once the prompt after the end marker is complete.
const minimum = 50;
console.log(`terminal_execute true x${calls}: min ${times[0].toFixed(1)} ms, median ${quantile(times, 0.5).toFixed(1)} ms, ` +
    `p90 ${quantile(times, 0.9).toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms (wait_reason ${[...reasons].join(',')})`);
console.log(`  minimum imposed by the tool's waits: ${minimum} ms; median above it: ${(quantile(times, 0.5) - minimum).toFixed(1)} ms`);

const bytes = Number(args.bytes);
const before = await call('terminal_read', {session_id: id});
const t0 = process.hrtime.bigint();
const run = await call('terminal_execute', {session_id: id, command: `cat ${args.file}`, timeout_secs: 900});
const tExec = ms(t0);
let offset = run.read_from;
let last;
do {
    last = await call('terminal_read', {session_id: id, offset});
    offset = last.end;
} while (last.text.length > 0 && last.end !== last.start);
const tAll = ms(t0);
const produced = offset - before.end;
console.log(`cat of ${(bytes / 1e6).toFixed(0)} MB (${produced} bytes through the terminal): execute ${tExec.toFixed(0)} ms ` +
    `(${run.wait_reason}), to the end of terminal_read ${tAll.toFixed(0)} ms: ${(produced / 1e6 / (tAll / 1000)).toFixed(1)} MB/s`);
await call('terminal_close', {session_id: id});
await client.close();
