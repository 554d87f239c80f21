// Times system_file_read (1 MiB, raw) and system_process_list over MCP with the SDK client,
// and `cat` of the same file and `ps -eo pid,comm,rss` run directly, each to its whole answer.
// Usage: node system_tools_e2e_client.mjs --url URL --token T --peers DIR --file PATH
//        --calls N --warmup N
import {execFileSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {connectAgent, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-system-bench');
const calls = Number(args.calls);
const warmup = Number(args.warmup);
const expected = readFileSync(args.file);

// Median and p90 of `calls` timed runs of `fn` (after `warmup` untimed ones), in ms.
async function time(fn) {
    for (let i = 0; i < warmup; ++i) await fn();
    const ms = [];
    for (let i = 0; i < calls; ++i) {
        const t0 = process.hrtime.bigint();
        await fn();
        ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    ms.sort((a, b) => a - b);
    return {median: ms[Math.floor(ms.length / 2)], p90: ms[Math.floor(ms.length * 0.9)]};
}

const show = (label, t) =>
    console.log(`${label.padEnd(40)} median ${t.median.toFixed(2)} ms, p90 ${t.p90.toFixed(2)} ms`);

const read = await time(async () => {
    const r = await call('system_file_read', {path: args.file, raw: true, limit: 1048576});
    if (r.bytes !== expected.length) throw new Error(`read ${r.bytes} bytes`);
});
const cat = await time(async () => {
    const out = execFileSync('cat', [args.file], {maxBuffer: 4 << 20});
    if (out.length !== expected.length) throw new Error('cat came short');
});
const list = await time(async () => {
    const r = await call('system_process_list', {});
    if (!r.ok) throw new Error(r.error);
});
const ps = await time(async () => {
    execFileSync('ps', ['-eo', 'pid,comm,rss'], {maxBuffer: 4 << 20});
});
show('system_file_read 1 MiB raw over MCP', read);
show('cat of the same file', cat);
show('system_process_list over MCP', list);
show('ps -eo pid,comm,rss', ps);
console.log(`process list / ps (median): ${(list.median / ps.median).toFixed(2)}x`);
await client.close();
