// Calls the monitor tools of a running agent with the SDK client, one call after the other,
// and prints one JSON line with the tool list and each answer's text and error flag.
// Usage: node monitor_tools.mjs <endpoint URL> <bearer token> <calls>
//   <calls>: a JSON array of [tool name, arguments] pairs.
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, calls] = process.argv.slice(2);
const out = {calls: []};

await reportScenario(out, async () => {
    const connection = await connectClient(url, token, 'tarnwick-monitor-test');
    const {client} = connection;
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    for (const [name, args] of JSON.parse(calls)) {
        const result = await client.callTool({name, arguments: args});
        out.calls.push({text: result?.content?.[0]?.text, isError: result.isError === true});
    }
    await disconnectClient(connection);
});
