// Opens a terminal session over MCP with the SDK client, hands it to a human through the web
// API's control route, and shows that the AI's next command is refused. Prints one JSON line.
// Usage: node web_session.mjs <base URL> <bearer token>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [base, token] = process.argv.slice(2);
const out = {};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 30000);

const headers = {Authorization: `Bearer ${token}`};
const transport = new StreamableHTTPClientTransport(new URL('/mcp', base), {
    requestInit: {headers},
});
const client = new Client({name: 'tarnwick-web-test', version: '1.0.0'});

async function call(name, args) {
    const result = await client.callTool({name, arguments: args});
    return {text: result?.content?.[0]?.text, isError: result.isError === true};
}

try {
    await client.connect(transport);
    const opened = await call('terminal_open', {kind: 'pty'});
    const value = JSON.parse(opened.text);
    out.id = typeof value === 'string' ? value : value.session_id ?? value.id;
    const control = await fetch(new URL(`/api/sessions/${out.id}/control`, base), {
        method: 'POST',
        headers: {...headers, 'Content-Type': 'application/json'},
        body: JSON.stringify({holder: 'human', goal: 'check the disk'}),
    });
    out.controlStatus = control.status;
    out.control = await control.json();
    out.execute = await call('terminal_execute', {session_id: out.id, command: 'echo hi'});
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
await client.close().catch(() => {});
process.exit(0);
