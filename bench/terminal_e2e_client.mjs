// Times the terminal tools end to end with the SDK client: terminal_execute of a trivial
// command (median of N, beside the minimum the tool's own waits impose), and the throughput of
// a large output typed through terminal_execute and read back with terminal_read.
// Usage: node terminal_e2e_client.mjs --url URL --token T --peers DIR --calls N --file PATH --bytes N
import {connectAgent, parseArgs, readBack, timeTrue} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-terminal-bench');

const id = await call('terminal_open', {kind: 'pty'});
const calls = Number(args.calls);
const timed = await timeTrue(call, id, calls);
console.log(timed.text);
// Settle: one 50 ms poll with no new output before typing; completion: the wait wakes on the
// shell's output and ends once the prompt after the end marker is complete.
const minimum = 50;
console.log(`  minimum imposed by the tool's waits: ${minimum} ms; median above it: ${(timed.median - minimum).toFixed(1)} ms`);

const bytes = Number(args.bytes);
const cat = await readBack(call, id, `cat ${args.file}`);
console.log(`cat of ${(bytes / 1e6).toFixed(0)} MB (${cat.produced} bytes through the terminal): execute ${cat.tExec.toFixed(0)} ms ` +
    `(${cat.reason}), to the end of terminal_read ${cat.tAll.toFixed(0)} ms: ${(cat.produced / 1e6 / (cat.tAll / 1000)).toFixed(1)} MB/s`);
await call('terminal_close', {session_id: id});
await client.close();
