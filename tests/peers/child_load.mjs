// Loads a running agent with child processes through the SDK client and prints one JSON line
// with what it saw; every call reports the milliseconds it took.
// Usage: node child_load.mjs <endpoint URL> <bearer token> <scenario> <args...>
//   hung <n> <dir>: n concurrent local `sleep 1000` calls with a 1 s time-out; once all have
//       started (each writes <dir>/hung-<i>), terminal_list and system_file_stat are timed.
//   cancel <n> <dir>: n local `sleep 1000` calls one after another, each cancelled by the
//       client once it has started (<dir>/cancel-<i>); then a local echo, terminal_env and
//       terminal_list.
//   scripts <n> <dir> <timeout>: n concurrent browser scripts, each leaving a detached child
//       that holds its output (pid in <dir>/script-<i>) and never ending; once all children
//       are there, system_file_stat is timed.
//   leave <dir>: a local command and a browser script that each end at once, leaving a
//       detached child behind (pids in <dir>/local-left and <dir>/script-left).
//   call <tool> <arguments JSON>: one call.
import {existsSync} from 'node:fs';
import {join} from 'node:path';
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, scenario, ...args] = process.argv.slice(2);
const out = {};
const now = () => Number(process.hrtime.bigint() / 1000000n);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `name`: {text, isError, ms}; a cancelled call gives {cancelled: true, ms}.
async function timed(client, name, args, signal = undefined) {
    const t0 = now();
    try {
        const r = await client.callTool({name, arguments: args}, undefined, {timeout: 100000, signal});
        return {text: r?.content?.[0]?.text, isError: r.isError === true, ms: now() - t0};
    } catch (e) {
        if (signal?.aborted) return {cancelled: true, ms: now() - t0};
        throw e;
    }
}

async function until(paths, ms = 20000) {
    const end = now() + ms;
    while (!paths.every((p) => existsSync(p))) {
        if (now() > end) throw new Error(`never appeared: ${paths.filter((p) => !existsSync(p))}`);
        await sleep(20);
    }
}

// A browser script that starts a detached `sleep` holding its standard output and writes its
// pid; with `stay` the script then runs until it is ended.
function detachingScript(pidFile, stay) {
    return [
        "const {spawn} = require('child_process');",
        "const fs = require('fs');",
        "const child = spawn('sleep', ['1000'], {detached: true, stdio: 'inherit'});",
        `fs.writeFileSync(${JSON.stringify(pidFile)}, String(child.pid) + '\\n');`,
        "console.log('left ' + child.pid);",
        stay ? 'setInterval(() => {}, 1000);' : 'child.unref();',
    ].join('\n');
}

await reportScenario(out, async () => {
    const session = await connectClient(url, token, 'tarnwick-child-load');
    const {client} = session;
    if (scenario === 'hung') {
        const [n, dir] = [Number(args[0]), args[1]];
        const files = [...Array(n).keys()].map((i) => join(dir, `hung-${i}`));
        const calls = files.map((f) => timed(client, 'terminal_execute',
            {command: `echo $$ > '${f}'; exec sleep 1000`, timeout_secs: 1}));
        await until(files);
        out.list = await timed(client, 'terminal_list', {});
        out.stat = await timed(client, 'system_file_stat', {path: dir});
        out.calls = await Promise.all(calls);
    } else if (scenario === 'cancel') {
        const [n, dir] = [Number(args[0]), args[1]];
        out.cancelled = [];
        for (let i = 0; i < n; ++i) {
            const file = join(dir, `cancel-${i}`);
            const abort = new AbortController();
            const call = timed(client, 'terminal_execute',
                {command: `echo $$ > '${file}'; exec sleep 1000`, timeout_secs: 600}, abort.signal);
            await until([file]);
            abort.abort();
            out.cancelled.push(await call);
        }
        out.echo = await timed(client, 'terminal_execute', {command: 'echo after'});
        out.env = await timed(client, 'terminal_env', {});
        out.list = await timed(client, 'terminal_list', {});
    } else if (scenario === 'scripts') {
        const [n, dir, timeout] = [Number(args[0]), args[1], Number(args[2])];
        const files = [...Array(n).keys()].map((i) => join(dir, `script-${i}`));
        const calls = files.map((f) => timed(client, 'browser_run_script',
            {script: detachingScript(f, true), timeout_secs: timeout}));
        await until(files);
        out.stat = await timed(client, 'system_file_stat', {path: dir});
        out.calls = await Promise.all(calls);
        out.after = await timed(client, 'system_file_stat', {path: dir});
    } else if (scenario === 'leave') {
        const dir = args[0];
        out.local = await timed(client, 'terminal_execute',
            {command: `setsid sleep 1000 > /dev/null 2>&1 & echo $! > '${join(dir, 'local-left')}'`});
        out.script = await timed(client, 'browser_run_script',
            {script: detachingScript(join(dir, 'script-left'), false), timeout_secs: 60});
    } else if (scenario === 'call') {
        out.result = await timed(client, args[0], JSON.parse(args[1]));
    } else {
        throw new Error(`unknown scenario ${scenario}`);
    }
    await disconnectClient(session);
}, 110000);
