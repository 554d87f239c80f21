// Makes a list of tool calls with the SDK client, in order, and prints one JSON line with the
// tool list and each call's answer: {"text", "isError"}, the text parsed as JSON when it is.
// Usage: node tool_calls.mjs <endpoint URL> <bearer token> <calls as JSON: [[name, args], ...]>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, calls] = process.argv.slice(2);
const out = {answers: []};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 110000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-tool-calls', version: '1.0.0'});

try {
    await client.connect(transport);
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    for (const [name, args] of JSON.parse(calls)) {
        const result = await client.callTool({name, arguments: args}, undefined, {timeout: 100000});
        let text = result?.content?.[0]?.text;
        try {
            text = JSON.parse(text);
        } catch {
            // plain text stays text
        }
        out.answers.push({text, isError: result.isError === true});
    }
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
