// Drives an MCP endpoint with the SDK's own client over streamable HTTP, the way real
// clients do, and prints one line of JSON with what it saw.
// Usage: node mcp_smoke.mjs <endpoint URL> <bearer token>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const out = {
    errors: []
};

// The whole run is bounded, so a server that stops answering cannot hang the test.
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 20000);

const describe = (e) => ({name: e?.name, code: e?.code, message: String(e?.message ?? e)});

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-smoke', version: '1.0.0'});
client.onerror = (e) => out.errors.push(String(e?.message ?? e));

try {
    await client.connect(transport);
    out.sessionId = transport.sessionId;
    out.protocolVersion = transport.protocolVersion;
    out.serverVersion = client.getServerVersion();
    out.capabilities = client.getServerCapabilities();
    out.instructions = client.getInstructions();
    out.ping = await client.ping();
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    out.echo = await client.callTool({name: 'echo', arguments: {text: 'hello'}});
    out.prompts = await client.listPrompts();

    // Cancel a slow call once the server has it running.
    const controller = new AbortController();
    const slow = client.callTool({name: 'slow', arguments: {}}, undefined, {
        signal: controller.signal,
    });
    const started = await client.callTool({name: 'slow_started', arguments: {}});
    controller.abort('the smoke test gives up');
    try {
        out.slow = await slow;
    } catch (e) {
        out.slow = describe(e);
    }
    out.slowStarted = started;
    out.cancellations = await client.callTool({name: 'cancellations', arguments: {}});

    try {
        out.unknownTool = await client.callTool({name: 'no_such_tool', arguments: {}});
    } catch (e) {
        out.unknownTool = describe(e);
    }

    await transport.terminateSession();
    out.terminated = transport.sessionId === undefined;
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}

clearTimeout(deadline);
console.log(JSON.stringify(out));
