// Calls the agent's tools one after another with the SDK client, as an AI client does, and
// prints one JSON line: the tool names and, per call, its text and whether it failed.
// Usage: node call_tools.mjs <endpoint URL> <bearer token> <calls as JSON: [[name, args], ...]>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, callsJson] = process.argv.slice(2);
const out = {calls: []};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 60000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-tools-test', version: '1.0.0'});

try {
    await client.connect(transport);
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    for (const [name, args] of JSON.parse(callsJson)) {
        const result = await client.callTool({name, arguments: args}, undefined, {timeout: 50000});
        out.calls.push({text: result?.content?.[0]?.text, isError: result.isError === true});
    }
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
