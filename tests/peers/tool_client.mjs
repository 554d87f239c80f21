// The SDK client of a test script: connects to the agent's endpoint with the bearer token,
// runs the script's body with a tool-calling helper, and prints the one JSON line the test
// reads, with `fatal` set when the body threw or the time ran out.
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

// Runs `body(client, call, out)` against `url`; `call(name, args)` answers a tool's reply
// object parsed from its text, or {isError, text} for a failed call.
export async function runToolClient(url, token, name, body, timeoutMs = 30000) {
    const out = {};
    await reportScenario(out, async () => {
        const session = await connectClient(url, token, name);
        const call = async (tool, args) => {
            const result = await session.client.callTool({name: tool, arguments: args});
            const text = result?.content?.[0]?.text;
            if (result.isError) return {isError: true, text};
            return JSON.parse(text);
        };
        await body(session.client, call, out);
        await disconnectClient(session);
    }, timeoutMs);
}
