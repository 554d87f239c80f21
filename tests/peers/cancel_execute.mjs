// Cancels a running terminal_execute through the SDK client and then uses the session again;
// prints one JSON line with what it saw.
// Usage: node cancel_execute.mjs <endpoint URL> <bearer token>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const out = {};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 30000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-cancel-test', version: '1.0.0'});

async function call(name, args = {}, options = {}) {
    const result = await client.callTool({name, arguments: args}, undefined, options);
    const text = result?.content?.[0]?.text;
    if (result.isError) return {error: text};
    return JSON.parse(text);
}

try {
    await client.connect(transport);
    const id = await call('terminal_open', {kind: 'pty'});
    out.id = id;
    const abort = new AbortController();
    const running = call('terminal_execute', {session_id: id, command: 'sleep 20', timeout_secs: 25},
        {signal: abort.signal});
    await new Promise((resolve) => setTimeout(resolve, 1000));
    abort.abort('enough');
    out.cancelled = await running.then((r) => ({result: r}), (e) => ({rejected: String(e)}));
    // Let the agent finish the cancelled call before the session is used again.
    await new Promise((resolve) => setTimeout(resolve, 300));
    out.after = await call('terminal_execute', {session_id: id, command: 'echo after'});
    await call('terminal_close', {session_id: id});
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
