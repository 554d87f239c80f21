// Cuts a long command at its deadline in a terminal session of a running agent and runs the
// next command, as an AI client would, and prints one JSON line with what it saw.
// Usage: node terminal_cut.mjs <endpoint URL> <bearer token> <terminal_open arguments JSON>
//            <setup command, or ""> <here-document target> <bytes> <next command>
//   Opens the session, runs the setup command, then `cat > <target> <<'EOF'` with about
//   <bytes> bytes of numbered lines under a deadline of 1 s, then the next command; reports
//   both results with the milliseconds each took, and closes the session.
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, openJson, setup, target, bytes, next] = process.argv.slice(2);
const out = {};

async function call(client, name, args) {
    const result = await client.callTool({name, arguments: args}, undefined, {timeout: 100000});
    const text = result?.content?.[0]?.text;
    if (result.isError) return {error: text};
    return JSON.parse(text);
}

async function timed(client, args) {
    const started = Date.now();
    const result = await call(client, 'terminal_execute', args);
    return {...result, ms: Date.now() - started};
}

await reportScenario(out, async () => {
    const session = await connectClient(url, token, 'tarnwick-cut-test');
    const id = await call(session.client, 'terminal_open', JSON.parse(openJson));
    out.id = id;
    if (typeof id !== 'string') throw new Error(`open failed: ${JSON.stringify(id)}`);
    if (setup) out.setup = await timed(session.client, {session_id: id, command: setup, timeout_secs: 10});

    const lines = [];
    for (let n = 1, size = 0; size < Number(bytes); n++) {
        const line = `line ${String(n).padStart(7, '0')} ${'x'.repeat(50)}`;
        lines.push(line);
        size += line.length + 1;
    }
    const command = `cat > ${target} <<'EOF'\n${lines.join('\n')}\nEOF`;
    out.cut = await timed(session.client, {session_id: id, command, timeout_secs: 1});
    out.cut.text = out.cut.text?.slice(-300);
    out.next = await timed(session.client, {session_id: id, command: next, timeout_secs: 30});
    out.close = await call(session.client, 'terminal_close', {session_id: id});
    await disconnectClient(session);
}, 110000);
