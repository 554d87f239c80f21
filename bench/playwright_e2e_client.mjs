// Times browser_navigate then browser_snapshot on two Playwright MCP servers, alternating the
// servers round by round so that both see the same machine load, against a local page served
// here. Prints mean, p50 and p95 per call and the held server's difference. With --sessions N,
// also times N session starts (connect, then the first browser_navigate) on the held server
// against as many servers started over standard input and output, one per session.
// Usage: node playwright_e2e_client.mjs --peers DIR --rounds N --warmup N --held URL --direct URL
//            [--sessions N]
import {createServer} from 'node:http';
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';
import path from 'node:path';
import {parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const rounds = Number(args.rounds);
const warmup = Number(args.warmup);
const require = createRequire(path.join(args.peers, 'package.json'));
const {Client} = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/index.js')));
const {StreamableHTTPClientTransport} = await import(
    pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js')));
const {StdioClientTransport} = await import(
    pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/stdio.js')));

const page = '<!doctype html><title>Bench</title><h1>Bench page</h1><ul>' +
    Array.from({length: 50}, (_, i) => `<li><a href="#${i}">item ${i}</a></li>`).join('') + '</ul>';
const site = createServer((req, res) => {
    res.writeHead(200, {'content-type': 'text/html'});
    res.end(page);
});
await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
const pageUrl = `http://127.0.0.1:${site.address().port}/`;

async function connect(url) {
    const client = new Client({name: 'tarnwick-playwright-bench', version: '1.0.0'});
    await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    return client;
}

async function timed(client, name, a) {
    const start = process.hrtime.bigint();
    const r = await client.callTool({name, arguments: a}, undefined, {timeout: 60000});
    if (r.isError) throw new Error(`${name}: ${JSON.stringify(r.content)}`);
    return Number(process.hrtime.bigint() - start) / 1e6;
}

const servers = {held: await connect(args.held), direct: await connect(args.direct)};
const samples = {held: {navigate: [], snapshot: []}, direct: {navigate: [], snapshot: []}};
for (let i = 0; i < warmup + rounds; ++i) {
    for (const which of i % 2 ? ['held', 'direct'] : ['direct', 'held']) {
        const nav = await timed(servers[which], 'browser_navigate', {url: pageUrl});
        const snap = await timed(servers[which], 'browser_snapshot', {});
        if (i >= warmup) {
            samples[which].navigate.push(nav);
            samples[which].snapshot.push(snap);
        }
    }
}

const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const mean = s.reduce((a, b) => a + b, 0) / s.length;
    return {mean, p50: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)]};
};
console.log(`rounds ${rounds} (after ${warmup} warm-up), times in ms`);
for (const tool of ['navigate', 'snapshot']) {
    const held = stats(samples.held[tool]);
    const direct = stats(samples.direct[tool]);
    const diff = held.mean - direct.mean;
    console.log(`browser_${tool}: held mean ${held.mean.toFixed(2)} p50 ${held.p50.toFixed(2)} ` +
        `p95 ${held.p95.toFixed(2)} | direct mean ${direct.mean.toFixed(2)} p50 ` +
        `${direct.p50.toFixed(2)} p95 ${direct.p95.toFixed(2)} | held - direct ${diff.toFixed(2)} ms ` +
        `(${((diff / direct.mean) * 100).toFixed(1)}%)`);
}
// Ends the client's session on the server as well, so that the server lets its browser go
// before the next session wants the same profile.
async function closeSession(client) {
    await client.transport?.terminateSession?.().catch(() => {});
    await client.close();
}
for (const client of Object.values(servers)) await closeSession(client);

const sessions = Number(args.sessions ?? 0);
if (sessions > 0) {
    const cli = path.join(args.peers, 'node_modules', '@playwright', 'mcp', 'cli.js');
    const starts = {held: [], stdio: []};
    for (let i = 0; i < sessions; ++i) {
        for (const which of ['held', 'stdio']) {
            const start = process.hrtime.bigint();
            const client = new Client({name: 'tarnwick-playwright-bench', version: '1.0.0'});
            await client.connect(which === 'held'
                ? new StreamableHTTPClientTransport(new URL(args.held))
                : new StdioClientTransport({command: process.execPath, args: [cli,
                    '--executable-path', '/usr/bin/chromium', '--no-sandbox', '--headless',
                    '--isolated'], stderr: 'ignore'}));
            await timed(client, 'browser_navigate', {url: pageUrl});
            starts[which].push(Number(process.hrtime.bigint() - start) / 1e6);
            await closeSession(client);
        }
    }
    const held = stats(starts.held);
    const stdio = stats(starts.stdio);
    console.log(`session start (connect + first browser_navigate), ${sessions} each: held p50 ` +
        `${held.p50.toFixed(1)} mean ${held.mean.toFixed(1)} | one stdio server per session p50 ` +
        `${stdio.p50.toFixed(1)} mean ${stdio.mean.toFixed(1)}`);
}
site.close();
