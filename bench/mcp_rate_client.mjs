// Call rate over several connections: one worker thread per connection, each with its own SDK
// client and session, calls a tool one at a time for a fixed time; the main thread adds up the
// calls. Targets take turns round by round so that a change in machine load hits them alike.
// Usage: node mcp_rate_client.mjs --peers DIR --connections N --seconds S --rounds R
//            --target JSON [--target JSON ...]
// A target is {"label","url","token","tool","args"}.
import {createRequire} from 'node:module';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';
import {Worker, isMainThread, parentPort, workerData} from 'node:worker_threads';

if (isMainThread) {
    const here = path.dirname(fileURLToPath(import.meta.url));
    const {values: opts} = parseArgs({
        options: {
            peers: {type: 'string', default: path.join(here, '..', 'tests', 'peers')},
            connections: {type: 'string', default: '8'},
            seconds: {type: 'string', default: '3'},
            rounds: {type: 'string', default: '3'},
            target: {type: 'string', multiple: true, default: []},
        },
    });
    const connections = Number(opts.connections);
    const seconds = Number(opts.seconds);
    const targets = opts.target.map((spec) => JSON.parse(spec));
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

    // One round: every worker connects, all start together, and each reports its calls.
    async function round(target) {
        const workers = [];
        const ready = [];
        const done = [];
        for (let i = 0; i < connections; ++i) {
            const worker = new Worker(fileURLToPath(import.meta.url),
                                      {workerData: {target, peers: path.resolve(opts.peers), seconds}});
            workers.push(worker);
            ready.push(new Promise((resolve, reject) => {
                worker.once('message', resolve);
                worker.once('error', reject);
            }));
        }
        await Promise.all(ready);
        for (const worker of workers) {
            done.push(new Promise((resolve, reject) => {
                worker.once('message', resolve);
                worker.once('error', reject);
            }));
            worker.postMessage('go');
        }
        const results = await Promise.all(done);
        await Promise.all(workers.map((w) => w.terminate()));
        const calls = results.reduce((sum, r) => sum + r.calls, 0);
        const errors = results.reduce((sum, r) => sum + r.errors, 0);
        const elapsed = Math.max(...results.map((r) => r.elapsed));
        return {rate: calls / elapsed, errors, last_error: results.find((r) => r.last_error)?.last_error};
    }

    const rates = new Map(targets.map((t) => [t.label, []]));
    for (let r = 0; r < Number(opts.rounds); ++r) {
        for (const target of targets) {
            const outcome = await round(target);
            rates.get(target.label).push(outcome.rate);
            const note = outcome.errors ? ` (${outcome.errors} errors: ${outcome.last_error})` : '';
            console.log(`round ${r + 1} ${target.label.padEnd(10)} ${outcome.rate.toFixed(0)} calls/s${note}`);
        }
    }
    console.log(`${connections} connection(s), ${seconds} s per round, median of ${opts.rounds} rounds:`);
    for (const target of targets) {
        console.log(`  ${target.label.padEnd(10)} tools/call ${target.tool}: ${median(rates.get(target.label)).toFixed(0)} calls/s`);
    }
    if (targets.length >= 2) {
        const [a, b] = targets.map((t) => median(rates.get(t.label)));
        console.log(`  ratio ${targets[0].label}/${targets[1].label}: ${(a / b).toFixed(2)}x`);
    }
} else {
    const {target, peers, seconds} = workerData;
    const sdk = createRequire(path.join(peers, 'package.json'));
    const {Client} = sdk('@modelcontextprotocol/sdk/client/index.js');
    const {StreamableHTTPClientTransport} = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');
    const transport = new StreamableHTTPClientTransport(new URL(target.url), {
        requestInit: {headers: {Authorization: `Bearer ${target.token}`}},
    });
    const client = new Client({name: 'tarnwick-rate-bench', version: '1.0.0'});
    await client.connect(transport);
    const params = {name: target.tool, arguments: target.args ?? {}};
    // A few unmeasured calls: connection set-up and first-call costs stay out of the rate.
    for (let i = 0; i < 20; ++i) await client.callTool(params);
    parentPort.postMessage('ready');
    await new Promise((resolve) => parentPort.once('message', resolve));
    let calls = 0;
    let errors = 0;
    let last_error;
    const start = performance.now();
    const end = start + seconds * 1000;
    while (performance.now() < end) {
        try {
            const result = await client.callTool(params);
            if (result.isError) throw new Error(JSON.stringify(result.content));
            ++calls;
        } catch (e) {
            ++errors;
            last_error = String(e?.message ?? e);
        }
    }
    const elapsed = (performance.now() - start) / 1000;
    await transport.terminateSession().catch(() => {});
    await client.close();
    parentPort.postMessage({calls, errors, last_error, elapsed});
}
