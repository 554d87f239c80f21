// Times terminal_list with the SDK client against an idle agent, then while 32 local commands
// and 8 browser scripts hang (each script's detached child holds its output): medians of N
// calls each, in the same run. The hung calls are cancelled at the end, which ends their trees.
// Usage: node child_load_e2e_client.mjs --url URL --token T --peers DIR --calls N --marks DIR
import {existsSync} from 'node:fs';
import path from 'node:path';
import {connectAgent, ms, parseArgs} from './mcp_bench_client.mjs';

const HUNG_LOCAL = 32;
const HUNG_SCRIPTS = 8;

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-child-load-bench');
const calls = Number(args.calls);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(2);
const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));

async function timeList() {
    for (let i = 0; i < 3; ++i) await call('terminal_list', {});
    const times = [];
    for (let i = 0; i < calls; ++i) {
        const t0 = process.hrtime.bigint();
        await call('terminal_list', {});
        times.push(ms(t0));
    }
    return times;
}

// A call that runs until it is cancelled; its settling is awaited at the end.
const aborts = [];
function hung(name, toolArgs) {
    const abort = new AbortController();
    aborts.push(abort);
    return client.callTool({name, arguments: toolArgs}, undefined, {timeout: 900000, signal: abort.signal})
        .catch(() => undefined);
}

const idle = await timeList();

const marks = [];
const running = [];
for (let i = 0; i < HUNG_LOCAL; ++i) {
    const mark = path.join(args.marks, `local-${i}`);
    marks.push(mark);
    running.push(hung('terminal_execute', {command: `echo $$ > '${mark}'; exec sleep 1000`, timeout_secs: 600}));
}
for (let i = 0; i < HUNG_SCRIPTS; ++i) {
    const mark = path.join(args.marks, `script-${i}`);
    marks.push(mark);
    const script = [
        "const {spawn} = require('child_process');",
        "const child = spawn('sleep', ['1000'], {detached: true, stdio: 'inherit'});",
        `require('fs').writeFileSync(${JSON.stringify(mark)}, String(child.pid));`,
        'setInterval(() => {}, 1000);',
    ].join('\n');
    running.push(hung('browser_run_script', {script, timeout_secs: 600}));
}
const started = process.hrtime.bigint();
while (!marks.every((m) => existsSync(m))) {
    if (ms(started) > 60000) throw new Error('the hung children did not all start');
    await sleep(20);
}
const loaded = await timeList();
for (const abort of aborts) abort.abort();
await Promise.all(running);

const a = median(idle);
const b = median(loaded);
console.log(`terminal_list, idle agent:                          median ${fmt(a)} ms (min ${fmt(Math.min(...idle))}, max ${fmt(Math.max(...idle))}) of ${calls}`);
console.log(`terminal_list, ${HUNG_LOCAL} hung local commands + ${HUNG_SCRIPTS} hung scripts: median ${fmt(b)} ms (min ${fmt(Math.min(...loaded))}, max ${fmt(Math.max(...loaded))}) of ${calls}`);
console.log(`loaded / idle: ${fmt(b / a)}x (goal: at most 2x)`);
await client.close();
