// Updates an agent over MCP the way an AI client does and waits for the new build: calls
// agent_update, then connects again and again until the agent on the same endpoint reports
// the expected version in its MCP identity. Prints one JSON line: the tool's answer, the time
// until it answered and the time until the new version answered initialize (milliseconds
// from the call).
// Usage: node update_e2e.mjs <endpoint URL> <bearer token> <expected version> [timeout ms]
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, expected, timeoutArg] = process.argv.slice(2);
const timeoutMs = Number(timeoutArg ?? 30000);
const out = {};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, timeoutMs);

function connect() {
    const transport = new StreamableHTTPClientTransport(new URL(url), {
        requestInit: {headers: {Authorization: `Bearer ${token}`}},
    });
    const client = new Client({name: 'tarnwick-update-test', version: '1.0.0'});
    return {transport, client};
}

try {
    const first = connect();
    await first.client.connect(first.transport);
    const started = performance.now();
    const result = await first.client.callTool({name: 'agent_update', arguments: {}});
    out.answeredMs = Math.round(performance.now() - started);
    out.update = {text: result?.content?.[0]?.text, isError: result.isError === true};
    await first.client.close().catch(() => {});
    if (!out.update.isError) {
        for (;;) {
            const next = connect();
            try {
                await next.client.connect(next.transport);
                const version = next.client.getServerVersion()?.version;
                await next.transport.terminateSession().catch(() => {});
                await next.client.close().catch(() => {});
                if (version === expected) {
                    out.readyMs = Math.round(performance.now() - started);
                    out.version = version;
                    break;
                }
            } catch {
                // The old agent is stopping or the new one is not listening yet.
            }
            await new Promise((resolve) => setTimeout(resolve, 25));
        }
    }
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
