// The bridge benchmark's client: times tools/call of server-everything's echo made straight
// from the SDK's stdio client, then the same call bridged through the agent's mcp_client_call,
// in alternating rounds, and prints the medians and the difference.
// Usage: node mcp_bridge_client.mjs --url URL --token T --peers DIR --entry ENTRY --calls N
import {createRequire} from 'node:module';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {connectAgent, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const calls = Number(args.calls);
const require = createRequire(path.join(args.peers, 'package.json'));
const {Client} = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/index.js')));
const {StdioClientTransport} = await import(
    pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/stdio.js')));

const direct = new Client({name: 'tarnwick-bridge-bench', version: '1.0.0'});
await direct.connect(new StdioClientTransport({command: 'node', args: [args.entry]}));
const {client: agent, call} = await connectAgent(args, 'tarnwick-bridge-bench');
const connected = await call('mcp_client_connect', {});
if (connected.status !== 'connected') throw new Error(JSON.stringify(connected));

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
};
const p = (xs, q) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * q)];
const time = async (fn) => {
    const t0 = process.hrtime.bigint();
    await fn();
    return Number(process.hrtime.bigint() - t0) / 1e6;
};

const straight = [];
const bridged = [];
// The agent's own share: the same http call refused at once (no "tool"), no bridge work.
const refused = [];
const warmup = Math.min(50, calls);
for (let i = 0; i < warmup + calls; ++i) {
    const a = await time(() => direct.callTool({name: 'echo', arguments: {message: 'hi'}}));
    const b = await time(async () => {
        const r = await call('mcp_client_call', {tool: 'echo', arguments: {message: 'hi'}});
        if (r.result !== 'Echo: hi') throw new Error(JSON.stringify(r));
    });
    const c = await time(() => agent.callTool({name: 'mcp_client_call', arguments: {}}));
    if (i >= warmup) {
        straight.push(a);
        bridged.push(b);
        refused.push(c);
    }
}
const fmt = (x) => x.toFixed(3);
console.log(`calls: ${calls} each (after ${warmup} warm-up), alternating`);
console.log(`straight (SDK stdio client -> server-everything): median ${fmt(median(straight))} ms, p90 ${fmt(p(straight, 0.9))} ms`);
console.log(`bridged  (SDK http client -> agent mcp_client_call -> stdio): median ${fmt(median(bridged))} ms, p90 ${fmt(p(bridged, 0.9))} ms`);
console.log(`agent round trip alone (mcp_client_call refused at once): median ${fmt(median(refused))} ms`);
console.log(`added by the bridge (median difference): ${fmt(median(bridged) - median(straight))} ms`);
console.log(`  of which the http hop to the agent: ${fmt(median(refused))} ms; the bridge itself: ${fmt(median(bridged) - median(straight) - median(refused))} ms`);
await call('mcp_client_disconnect', {});
await agent.close();
await direct.close();
