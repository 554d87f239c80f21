// Client loop of the MCP end-to-end benchmark: connects to each target with the SDK's
// streamable HTTP client and times sequential ping, tools/list and (when the target lists the
// named tool) tools/call round trips, the targets taking turns in blocks; reads each server's
// VmRSS before connecting and after the loops. Prints a table of figures; it asserts nothing.
// Usage: node mcp_e2e_client.mjs [--calls N] [--warmup N] [--peers <tests/peers folder>]
//            --target '<json>' [--target '<json>' ...]
//   target json: {"label", "url", "token", "pid", "tool" (optional), "args" (optional object)}
import {readFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import {performance} from 'node:perf_hooks';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const {values: opts} = parseArgs({
    options: {
        calls: {type: 'string', default: '1000'},
        warmup: {type: 'string', default: '50'},
        peers: {type: 'string', default: path.join(here, '..', 'tests', 'peers')},
        target: {type: 'string', multiple: true, default: []},
    },
});
const CALLS = Number(opts.calls);
const WARMUP = Number(opts.warmup);
// A target that keeps failing is not worth 1,000 timed errors.
const MAX_ERRORS = 10;
// Calls one method of one target makes before the next takes its turn.
const BLOCK = 100;

// ES modules ignore NODE_PATH, so the pinned SDK is loaded through a require rooted at the
// peers folder; it resolves through the package's export map like any other consumer.
const sdk = createRequire(path.join(path.resolve(opts.peers), 'package.json'));
const {Client} = sdk('@modelcontextprotocol/sdk/client/index.js');
const {StreamableHTTPClientTransport} = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');

/** Reads a `/proc/<pid>/status` field in kB, or null when the process is gone. */
function proc_kb(pid, field) {
    try {
        const status = readFileSync(`/proc/${pid}/status`, 'utf8');
        const match = status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
        return match ? Number(match[1]) : null;
    } catch {
        return null;
    }
}

/** Nearest-rank percentile of an ascending array. */
function percentile(sorted, p) {
    const rank = Math.ceil((p / 100) * sorted.length);
    return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
}

/** Times one call; returns milliseconds, or throws what the call threw. */
async function time_call(call) {
    const start = performance.now();
    await call();
    return performance.now() - start;
}

/** Count, errors and mean/p50/p99/max in ms of a run's timed calls. */
function summarize(run) {
    const times = [...run.times].sort((a, b) => a - b);
    const sum = times.reduce((a, b) => a + b, 0);
    const empty = times.length === 0;
    return {
        count: times.length,
        errors: run.errors,
        last_error: run.last_error,
        mean: empty ? NaN : sum / times.length,
        p50: empty ? NaN : percentile(times, 50),
        p99: empty ? NaN : percentile(times, 99),
        max: empty ? NaN : times[times.length - 1],
    };
}

/** Runs up to `count` sequential calls of a target's method, timing them unless warming up. */
async function run_calls(run, count, timed) {
    for (let i = 0; i < count && run.errors < MAX_ERRORS; i++) {
        try {
            const ms = await time_call(run.call);
            if (timed) run.times.push(ms);
        } catch (e) {
            run.errors++;
            run.last_error = String(e?.message ?? e);
        }
    }
}

/** Opens an initialized session to a target; a failure is kept in `fatal`, not thrown. */
async function connect(target) {
    const out = {target, label: target.label, methods: [], notes: []};
    try {
        out.transport = new StreamableHTTPClientTransport(new URL(target.url), {
            requestInit: {headers: {Authorization: `Bearer ${target.token}`}},
        });
        out.client = new Client({name: 'tarnwick-bench', version: '1.0.0'});
        const start = performance.now();
        await out.client.connect(out.transport);
        out.connect_ms = performance.now() - start;
        out.listed = (await out.client.listTools()).tools.map((t) => t.name);
    } catch (e) {
        out.fatal = `${e?.message ?? e}${e?.cause ? ` (${e.cause.message ?? e.cause})` : ''}`;
    }
    return out;
}

/** The call a target makes for a method, or null (with a note) when it has none. */
function method_call(r, method) {
    const client = r.client;
    if (method === 'ping') return () => client.ping();
    if (method === 'tools/list') return () => client.listTools();
    const lists = `lists: ${r.listed.join(', ') || 'none'}`;
    if (!r.target.tool) {
        r.notes.push(`tools/call not measured: no tool named (${lists})`);
        return null;
    }
    if (!r.listed.includes(r.target.tool)) {
        r.notes.push(`tools/call not measured: "${r.target.tool}" is not listed (${lists})`);
        return null;
    }
    const params = {name: r.target.tool, arguments: r.target.args ?? {}};
    return async () => {
        const result = await client.callTool(params);
        if (result.isError) throw new Error(JSON.stringify(result.content));
    };
}

// The SDK client hands one AbortSignal to every fetch, and undici drops its listener on that
// signal only when the request is garbage-collected, so long loops trip node's listener-count
// warning. Printing those mid-loop would skew the figures; they are counted and reported.
let abort_listener_warnings = 0;
process.removeAllListeners('warning');
process.on('warning', (w) => {
    if (w.name === 'MaxListenersExceededWarning' && /AbortSignal/.test(w.message)) {
        abort_listener_warnings++;
    } else {
        console.error(`${w.name}: ${w.message}`);
    }
});

const targets = opts.target.map((spec) => JSON.parse(spec));
const idle = targets.map((t) => proc_kb(t.pid, 'VmRSS'));
// One untimed session per target first, so the timed connect does not carry the client's own
// first-use cost (module and JIT warm-up) for whichever target comes first.
for (const t of targets) {
    const prime = await connect(t);
    await prime.transport?.terminateSession().catch(() => {});
    await prime.client?.close().catch(() => {});
}
const results = [];
for (const [i, t] of targets.entries()) results.push({...(await connect(t)), rss_idle: idle[i]});
const live = results.filter((r) => !r.fatal);

// Every method of every target takes its turn in blocks, so a change in machine load mid-run
// hits all rows alike.
const runs = [];
for (const method of ['ping', 'tools/list', 'tools/call']) {
    for (const r of live) {
        const call = method_call(r, method);
        const label = method === 'tools/call' ? `tools/call ${r.target.tool}` : method;
        if (call !== null) runs.push({r, label, call, times: [], errors: 0});
    }
}
for (const run of runs) await run_calls(run, WARMUP, false);
for (let done = 0; done < CALLS; done += BLOCK) {
    for (const run of runs) await run_calls(run, Math.min(BLOCK, CALLS - done), true);
}
for (const run of runs) run.r.methods.push([run.label, summarize(run)]);

for (const r of live) {
    r.rss_after = proc_kb(r.target.pid, 'VmRSS');
    r.hwm_after = proc_kb(r.target.pid, 'VmHWM');
    await r.transport.terminateSession().catch(() => {});
    await r.client.close();
}

const fmt_ms = (v) => (Number.isNaN(v) ? '-' : v.toFixed(3));
const fmt_kb = (v) => (v === null ? '-' : `${(v / 1024).toFixed(1)} MiB`);
const pad = (cells, widths) => cells.map((c, i) => String(c).padEnd(widths[i])).join('  ').trimEnd();

console.log(`${CALLS} sequential calls per method and target (in turns of ${BLOCK}), ` +
            `after ${WARMUP} untimed warm-up calls`);
const widths = [10, 22, 7, 7, 9, 9, 9, 9];
console.log(pad(['target', 'method', 'calls', 'errors', 'mean ms', 'p50 ms', 'p99 ms', 'max ms'], widths));
for (const r of results) {
    for (const [method, s] of r.methods) {
        console.log(pad([r.label, method, s.count, s.errors, fmt_ms(s.mean), fmt_ms(s.p50), fmt_ms(s.p99),
                         fmt_ms(s.max)],
                        widths));
    }
}
console.log('');
for (const r of results) {
    if (r.fatal) {
        console.log(`${r.label}: failed: ${r.fatal}`);
        continue;
    }
    console.log(`${r.label}: connect+initialize ${fmt_ms(r.connect_ms)} ms; VmRSS idle ${fmt_kb(r.rss_idle)}, ` +
                `after loop ${fmt_kb(r.rss_after)}, peak (VmHWM) ${fmt_kb(r.hwm_after)}`);
    for (const note of r.notes) console.log(`${r.label}: ${note}`);
    for (const [method, s] of r.methods) {
        if (s.last_error) console.log(`${r.label}: ${method} last error: ${s.last_error}`);
    }
}
if (abort_listener_warnings > 0) {
    console.log(`client: ${abort_listener_warnings} AbortSignal listener-count warnings suppressed`);
}
process.exitCode = results.some((r) => r.fatal) ? 1 : 0;
