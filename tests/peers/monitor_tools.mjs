// Calls the monitor tools of a running agent with the SDK client, one call after the other,
// and prints one JSON line with the tool list and each answer's text and error flag.
// Usage: node monitor_tools.mjs <endpoint URL> <bearer token> <calls>
//   <calls>: a JSON array of [tool name, arguments] pairs.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, calls] = process.argv.slice(2);
const out = {calls: []};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 30000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-monitor-test', version: '1.0.0'});

try {
    await client.connect(transport);
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    for (const [name, args] of JSON.parse(calls)) {
        const result = await client.callTool({name, arguments: args});
        out.calls.push({text: result?.content?.[0]?.text, isError: result.isError === true});
    }
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
