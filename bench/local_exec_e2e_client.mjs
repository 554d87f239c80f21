// Times terminal_execute in local mode (no session) with the SDK client against spawning the
// same shell directly from this node process: median of N of each, in the same run.
// Usage: node local_exec_e2e_client.mjs --url URL --token T --peers DIR --calls N
import {spawn} from 'node:child_process';
import {connectAgent, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client} = await connectAgent(args, 'tarnwick-local-bench');
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(2);

async function viaAgent() {
    const r = await client.callTool({name: 'terminal_execute', arguments: {command: 'true'}});
    if (r.isError || !r.content[0].text.includes('Exit: 0')) throw new Error(r.content[0].text);
}
function direct() {
    return new Promise((resolve, reject) => {
        const child = spawn('/bin/sh', ['-c', 'true'], {stdio: ['ignore', 'pipe', 'pipe']});
        child.stdout.resume();
        child.stderr.resume();
        child.on('error', reject);
        child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`exit ${code}`))));
    });
}

const calls = Number(args.calls);
for (let i = 0; i < 3; ++i) {
    await viaAgent();
    await direct();
}
const agent = [];
const node = [];
// Interleaved, so that both see the same machine load.
for (let i = 0; i < calls; ++i) {
    let t0 = process.hrtime.bigint();
    await viaAgent();
    agent.push(ms(t0));
    t0 = process.hrtime.bigint();
    await direct();
    node.push(ms(t0));
}
const a = median(agent);
const n = median(node);
console.log(`terminal_execute local 'true' over MCP: median ${fmt(a)} ms (min ${fmt(Math.min(...agent))}, max ${fmt(Math.max(...agent))}) of ${calls}`);
console.log(`node child_process /bin/sh -c true:     median ${fmt(n)} ms (min ${fmt(Math.min(...node))}, max ${fmt(Math.max(...node))}) of ${calls}`);
console.log(`difference of medians: ${fmt(a - n)} ms (goal: within 15 ms)`);
await client.close();
