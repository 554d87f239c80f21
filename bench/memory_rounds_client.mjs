// Drives rounds of session churn with the SDK client and prints the agent's resident memory
// after each: open a pty session, have it print a large output with terminal_execute, close it.
// Usage: node memory_rounds_client.mjs --url URL --token T --peers DIR --pid PID --rounds N
//        --bytes N --settle-ms N
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';
import {readFileSync} from 'node:fs';
import path from 'node:path';

const args = Object.fromEntries(
    process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.slice(2), all[i + 1]]]), []));
const require = createRequire(path.join(args.peers, 'package.json'));
const {Client} = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/index.js')));
const {StreamableHTTPClientTransport} = await import(
    pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js')));

const client = new Client({name: 'tarnwick-memory-bench', version: '1.0.0'});
await client.connect(new StreamableHTTPClientTransport(new URL(args.url), {
    requestInit: {headers: {Authorization: `Bearer ${args.token}`}},
}));
async function call(name, a) {
    const r = await client.callTool({name, arguments: a}, undefined, {timeout: 900000});
    if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
    return JSON.parse(r.content[0].text);
}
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
