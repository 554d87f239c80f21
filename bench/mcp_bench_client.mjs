// What the benchmark clients share: their --name value arguments, an SDK client connected to
// the agent with the device token, with a `call` that answers a tool's parsed JSON, and the
// two terminal measurements (terminal_execute of `true`, a large output read back).
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';
import path from 'node:path';

/** The command line's "--key value" pairs as an object. */
export function parseArgs(argv = process.argv.slice(2)) {
    return Object.fromEntries(
        argv.reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.slice(2), all[i + 1]]]), []));
}

/** Connects as `name` to args.url with args.token, loading the SDK from args.peers. */
export async function connectAgent(args, name) {
    const require = createRequire(path.join(args.peers, 'package.json'));
    const {Client} = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/index.js')));
    const {StreamableHTTPClientTransport} = await import(
        pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js')));
    const client = new Client({name, version: '1.0.0'});
    await client.connect(new StreamableHTTPClientTransport(new URL(args.url), {
        requestInit: {headers: {Authorization: `Bearer ${args.token}`}},
    }));
    async function call(toolName, a) {
        const r = await client.callTool({name: toolName, arguments: a}, undefined, {timeout: 900000});
        if (r.isError) throw new Error(`${toolName}: ${r.content[0].text}`);
        return JSON.parse(r.content[0].text);
    }
    return {client, call};
}

/** Milliseconds since the hrtime `t0`. */
export const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

/** Times `calls` terminal_execute calls of `true` in session `id` after 3 unmeasured ones:
 * {median, text} with the minimum, median, p90, maximum and the wait reasons seen. */
export async function timeTrue(call, id, calls) {
    for (let i = 0; i < 3; ++i) await call('terminal_execute', {session_id: id, command: 'true'});
    const times = [];
    const reasons = new Set();
    for (let i = 0; i < calls; ++i) {
        const t0 = process.hrtime.bigint();
        const r = await call('terminal_execute', {session_id: id, command: 'true'});
        times.push(ms(t0));
        reasons.add(r.wait_reason);
    }
    times.sort((a, b) => a - b);
    const median = quantile(times, 0.5);
    return {median, text: `terminal_execute true x${calls}: min ${times[0].toFixed(1)} ms, median ${median.toFixed(1)} ms, ` +
        `p90 ${quantile(times, 0.9).toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms (wait_reason ${[...reasons].join(',')})`};
}

/** Runs `command` in session `id` with terminal_execute and follows terminal_read to the end of
 * the output: {produced (bytes through the terminal), tExec, tAll (ms), reason}. */
export async function readBack(call, id, command) {
    const before = await call('terminal_read', {session_id: id});
    const t0 = process.hrtime.bigint();
    const run = await call('terminal_execute', {session_id: id, command, timeout_secs: 900});
    const tExec = ms(t0);
    let offset = run.read_from;
    let last;
    do {
        last = await call('terminal_read', {session_id: id, offset});
        offset = last.end;
    } while (last.text.length > 0 && last.end !== last.start);
    return {produced: offset - before.end, tExec, tAll: ms(t0), reason: run.wait_reason};
}
