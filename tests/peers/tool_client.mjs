// The SDK client of a test script: connects to the agent's endpoint with the bearer token,
// runs the script's body with a tool-calling helper, and prints the one JSON line the test
// reads, with `fatal` set when the body threw or the time ran out.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

// Runs `body(client, call, out)` against `url`; `call(name, args)` answers a tool's reply
// object parsed from its text, or {isError, text} for a failed call.
export async function runToolClient(url, token, name, body, timeoutMs = 30000) {
    const out = {};
    const deadline = setTimeout(() => {
        out.fatal = 'timed out';
        console.log(JSON.stringify(out));
        process.exit(2);
    }, timeoutMs);
    const transport = new StreamableHTTPClientTransport(new URL(url), {
        requestInit: {headers: {Authorization: `Bearer ${token}`}},
    });
    const client = new Client({name, version: '1.0.0'});
    const call = async (tool, args) => {
        const result = await client.callTool({name: tool, arguments: args});
        const text = result?.content?.[0]?.text;
        if (result.isError) return {isError: true, text};
        return JSON.parse(text);
    };
    try {
        await client.connect(transport);
        await body(client, call, out);
        await transport.terminateSession();
        await client.close();
    } catch (e) {
        out.fatal = String(e?.stack ?? e);
    }
    clearTimeout(deadline);
    console.log(JSON.stringify(out));
}
