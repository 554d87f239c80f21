// Makes a list of tool calls with the SDK client, in order, and prints one JSON line with the
// tool list and each call's answer: {"text", "isError"}, the text parsed as JSON when it is.
// Usage: node tool_calls.mjs <endpoint URL> <bearer token> <calls as JSON: [[name, args], ...]>
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, calls] = process.argv.slice(2);
const out = {answers: []};
await reportScenario(out, async () => {
    const session = await connectClient(url, token, 'tarnwick-tool-calls');
    out.tools = (await session.client.listTools()).tools.map((t) => t.name);
    for (const [name, args] of JSON.parse(calls)) {
        const result = await session.client.callTool({name, arguments: args}, undefined, {timeout: 100000});
        let text = result?.content?.[0]?.text;
        try {
            text = JSON.parse(text);
        } catch {
            // plain text stays text
        }
        out.answers.push({text, isError: result.isError === true});
    }
    await disconnectClient(session);
}, 110000);
