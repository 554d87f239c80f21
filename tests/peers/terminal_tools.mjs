// Drives the terminal tools of a running agent with the SDK client through one scenario and
// prints one JSON line with what it saw.
// Usage: node terminal_tools.mjs <endpoint URL> <bearer token> <scenario>
//   main: open a shell, run commands (marker, exit code, time-out, a refused control
//         character), read a large output back by offset, the screen, history.
//   close <id>: close that session and read it back from the history.
//   job: start a background job that ignores hang-ups and report its process id; the
//        session stays open.
//   cancel: cancel a running command through the client, then run another one.
//   background: run a command in the background and wait for its job to end.
//   ssh <target> <key path>: open an SSH session by key, run a command, close it.
//   secrets <target> <password>: store the password of the SSH target and of "gateway", read
//         the latter back under three spellings, open the target without a password, run a
//         command, close; list the saved connections, reopen the target's, close it, forget it
//         and read its secret again.
//   serial <dir>: open the serial port <dir>/A at 9600 baud, send "AT\r" and read until the
//         device answers, hold a break, open the port a second time and a missing port,
//         list the ports, close.
//   call <tool> <arguments JSON>: one call of that tool; its result.
//   readUntil <id> <text>: the session's raw output from the start, read until it holds the
//         text (10 s at most).
//   local: run commands without a session (output, exit code, quotes, input, time-outs),
//          each with the milliseconds it took.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, scenario, sessionId] = process.argv.slice(2);
const out = {};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 110000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-terminal-test', version: '1.0.0'});

// A tool's result: the parsed JSON of its text, or {error} when the call failed.
async function call(name, args = {}, signal = undefined) {
    const result = await client.callTool({name, arguments: args}, undefined, {timeout: 100000, signal});
    const text = result?.content?.[0]?.text;
    if (result.isError) return {error: text};
    return JSON.parse(text);
}

try {
    await client.connect(transport);
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    const id = ['local', 'serial', 'secrets', 'call', 'readUntil'].includes(scenario) ? null
        : scenario === 'ssh'
        ? await call('terminal_open', {kind: 'ssh', target: sessionId, key_path: process.argv[6]})
        : sessionId ?? (await call('terminal_open', {kind: 'pty'}));
    out.id = id;

    if (scenario === 'main') {
        out.plan = await call('terminal_plan', {session_id: id, plan: ['look', 'fix']});
        out.env = await call('terminal_env');
        out.echo = await call('terminal_execute', {session_id: id, command: 'echo hi'});
        out.exit3 = await call('terminal_execute', {session_id: id, command: '(exit 3)'});
        out.sleep = await call('terminal_execute', {session_id: id, command: 'sleep 5', timeout_secs: 1});
        out.after = await call('terminal_execute', {session_id: id, command: 'echo still here'});
        out.nul = await call('terminal_execute', {session_id: id, command: 'echo a\u0000b'});

        const before = await call('terminal_read', {session_id: id});
        out.big = await call('terminal_execute', {session_id: id, command: 'seq 1 200000', timeout_secs: 60});
        const back = await call('terminal_read', {session_id: id, offset: before.end});
        out.bigBack = {asked: before.end, start: back.start, end: back.end, spill: 'spill' in back};
        // The window's first line may be cut.
        const numbers = back.text.split('\n').slice(1).filter((l) => /^\d+$/.test(l)).map(Number);
        out.bigNumbers = {count: numbers.length, first: numbers[0], last: numbers.at(-1),
            inOrder: numbers.every((n, i) => n === numbers[0] + i)};
        out.dropped = (await call('terminal_read', {session_id: id, offset: out.big.read_from})).dropped;

        out.screen = await call('terminal_screen', {session_id: id, lines: 3});
        out.list = await call('terminal_list');
        out.history = await call('terminal_history');
        out.unknownClose = await call('terminal_close', {session_id: 'term-000000-99'});
        out.unknownRead = await call('terminal_read', {session_id: 'term-000000-99'});
        out.unknownScreen = await call('terminal_screen', {session_id: 'term-000000-99'});
    } else if (scenario === 'close') {
        out.close = await call('terminal_close', {session_id: id});
        out.listAfter = await call('terminal_list');
        out.readClosed = await call('terminal_read', {session_id: id, offset: 0});
        out.closeAgain = await call('terminal_close', {session_id: id});
    } else if (scenario === 'cancel') {
        const abort = new AbortController();
        const running = call('terminal_execute', {session_id: id, command: 'sleep 20', timeout_secs: 25},
            abort.signal);
        await new Promise((resolve) => setTimeout(resolve, 1000));
        abort.abort('enough');
        out.cancelled = await running.then((r) => ({result: r}), (e) => ({rejected: String(e)}));
        // The agent ends the cancelled call before the session is used again.
        await new Promise((resolve) => setTimeout(resolve, 300));
        out.after = await call('terminal_execute', {session_id: id, command: 'echo after'});
    } else if (scenario === 'local') {
        const timed = async (args) => {
            const started = Date.now();
            const result = await call('terminal_execute', args);
            return {...result, ms: Date.now() - started};
        };
        out.echo = await call('terminal_execute', {command: 'echo hi'});
        out.exit3 = await timed({command: 'exit 3'});
        out.quoted = await timed({command: 'echo "a b"'});
        out.read = await timed({command: 'read x; echo got$x'});
        out.timeout = await timed({command: 'sleep 60 & echo bg=$!; sleep 60', timeout_secs: 1});
        out.stubborn = await timed({command: "trap '' TERM; sleep 60", timeout_secs: 1});
    } else if (scenario === 'background') {
        out.started = await call('terminal_execute',
            {session_id: id, command: 'sleep 1; (exit 5)', run_in_background: true});
        const waited = Date.now();
        out.done = await call('terminal_jobs', {job_id: out.started.job_id, wait_secs: 10});
        out.waitedMs = Date.now() - waited;
        out.after = await call('terminal_execute', {session_id: id, command: 'echo after'});
    } else if (scenario === 'serial') {
        const dir = sessionId;
        const sid = await call('terminal_open', {kind: 'serial', target: `${dir}/A?baud=9600`});
        out.id = sid;
        out.list = await call('terminal_list');
        out.write = await call('terminal_write', {session_id: sid, data: 'AT\r'});
        let text = '';
        for (let i = 0; i < 100 && !text.includes('OK'); i++) {
            const r = await call('terminal_read', {session_id: sid, offset: 0});
            text = r.text ?? '';
            if (!text.includes('OK')) await new Promise((done) => setTimeout(done, 50));
        }
        out.read = text;
        out.brk = await call('terminal_write', {session_id: sid, break_ms: 250});
        out.badBreak = await call('terminal_write', {session_id: sid, break_ms: 5001});
        out.second = await call('terminal_open', {kind: 'serial', target: `${dir}/A`});
        out.missing = await call('terminal_open', {kind: 'serial', target: `${dir}/missing`});
        out.ports = await call('terminal_list_ports');
        out.close = await call('terminal_close', {session_id: sid});
        out.reopen = await call('terminal_open', {kind: 'serial', target: `${dir}/A`});
    } else if (scenario === 'call') {
        out.result = await call(sessionId, JSON.parse(process.argv[6]));
    } else if (scenario === 'readUntil') {
        const want = process.argv[6];
        const until = Date.now() + 10000;
        let text = '';
        while (!text.includes(want) && Date.now() < until) {
            const r = await call('terminal_read', {session_id: sessionId, offset: 0, clean: false});
            text = r.text ?? JSON.stringify(r);
            if (!text.includes(want)) await new Promise((done) => setTimeout(done, 50));
        }
        out.text = text;
    } else if (scenario === 'secrets') {
        const target = sessionId;
        const saved = `ssh:${target}`;
        out.set = await call('terminal_secret_set', {target, password: process.argv[6]});
        out.gatewaySet = await call('terminal_secret_set', {target: 'gateway', password: 'gw-Secret-41'});
        out.gateway = [];
        for (const t of ['gateway', 'root@gateway', 'root@gateway:22'])
            out.gateway.push((await call('terminal_secret_get', {target: t})).password);
        const sid = await call('terminal_open', {kind: 'ssh', target});
        out.opened = sid;
        out.echo = await call('terminal_execute', {session_id: sid, command: 'echo hi'});
        out.close = await call('terminal_close', {session_id: sid});
        out.saved = (await call('terminal_saved_connections')).connections?.map((c) => c.id);
        const again = await call('terminal_connect_saved', {id: saved});
        out.reopened = again;
        if (typeof again === 'string') await call('terminal_close', {session_id: again});
        out.forget = await call('terminal_forget_saved', {id: saved});
        out.after = (await call('terminal_secret_get', {target})).password;
    } else if (scenario === 'ssh') {
        out.list = await call('terminal_list');
        out.echo = await call('terminal_execute', {session_id: id, command: 'echo hi'});
        out.close = await call('terminal_close', {session_id: id});
    } else if (scenario === 'job') {
        out.job = await call('terminal_execute',
            {session_id: id, command: 'nohup sleep 300 >/dev/null 2>&1 & echo "job-pid:$!"'});
        out.jobPid = Number(/job-pid:(\d+)/.exec(out.job.text ?? '')?.[1] ?? 0);
    }
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
