// Calls the agent's tools one after another with the SDK client, as an AI client does, and
// prints one JSON line: the tool names and, per call, its text and whether it failed.
// Usage: node call_tools.mjs <endpoint URL> <bearer token> <calls as JSON: [[name, args], ...]>
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, callsJson] = process.argv.slice(2);
const out = {calls: []};
await reportScenario(out, async () => {
    const session = await connectClient(url, token, 'tarnwick-tools-test');
    out.tools = (await session.client.listTools()).tools.map((t) => t.name);
    for (const [name, args] of JSON.parse(callsJson)) {
        const result = await session.client.callTool({name, arguments: args}, undefined, {timeout: 50000});
        out.calls.push({text: result?.content?.[0]?.text, isError: result.isError === true});
    }
    await disconnectClient(session);
}, 60000);
