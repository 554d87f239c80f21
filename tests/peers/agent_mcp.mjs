// Drives the agent's /mcp endpoint with the SDK client and prints one JSON line with what it
// saw: identity, tool list, calls (plain, duplicate name, error, panic, cancelled, unknown)
// and what a client with a wrong or missing token gets.
// Usage: node agent_mcp.mjs <endpoint URL> <bearer token>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const out = {errors: []};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 30000);

const describe = (e) => ({name: e?.name, code: e?.code, message: String(e?.message ?? e)});
const text = (result) => result?.content?.[0]?.text;

async function connect(bearer) {
    const headers = bearer === undefined ? {} : {Authorization: `Bearer ${bearer}`};
    const transport = new StreamableHTTPClientTransport(new URL(url), {requestInit: {headers}});
    const client = new Client({name: 'tarnwick-agent-test', version: '1.0.0'});
    await client.connect(transport);
    return {client, transport};
}

try {
    const {client, transport} = await connect(token);
    client.onerror = (e) => out.errors.push(String(e?.message ?? e));
    out.protocolVersion = transport.protocolVersion;
    out.serverVersion = client.getServerVersion();
    out.capabilities = client.getServerCapabilities();
    out.instructions = client.getInstructions();
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    out.echo = await client.callTool({name: 'echo', arguments: {}});
    out.dup = text(await client.callTool({name: 'dup'}));
    out.fail = await client.callTool({name: 'fail', arguments: {}});
    out.panic = await client.callTool({name: 'panic', arguments: {}});
    out.afterPanic = text(await client.callTool({name: 'echo', arguments: {}}));

    const controller = new AbortController();
    const slow = client.callTool({name: 'slow', arguments: {}}, undefined, {signal: controller.signal});
    await new Promise((resolve) => setTimeout(resolve, 300));
    controller.abort('client gives up');
    try {
        out.slow = await slow;
    } catch (e) {
        out.slow = describe(e);
    }
    try {
        out.unknown = await client.callTool({name: 'nope', arguments: {}});
    } catch (e) {
        out.unknown = describe(e);
    }
    await transport.terminateSession();
    await client.close();

    for (const [key, bearer] of [['wrongToken', 'wrong'], ['noToken', undefined]]) {
        try {
            await connect(bearer);
            out[key] = 'connected';
        } catch (e) {
            out[key] = describe(e);
        }
    }
    const plain = await fetch(url, {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}});
    out.plainStatus = plain.status;
    const root = await fetch(new URL('/mcpx', url));
    out.otherPathStatus = root.status;
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
