// Calls tools of a running agent with the SDK client and prints one JSON line with what it
// saw: the definitions of the tools whose names start with "system_", in list order, and for
// each call its answer text and error flag.
// Usage: node system_tools.mjs <endpoint URL> <bearer token> <calls file>
//   The calls file holds a JSON array of {"name": ..., "arguments": {...}}.
import {readFileSync} from 'node:fs';
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, callsFile] = process.argv.slice(2);
const out = {results: []};
await reportScenario(out, async () => {
    const calls = JSON.parse(readFileSync(callsFile, 'utf8'));
    const session = await connectClient(url, token, 'tarnwick-system-test');
    out.tools = (await session.client.listTools()).tools.filter((t) => t.name.startsWith('system_'));
    for (const call of calls) {
        const started = Date.now();
        const result = await session.client.callTool(call, undefined, {timeout: 50000});
        out.results.push({
            text: result?.content?.[0]?.text,
            isError: result.isError === true,
            ms: Date.now() - started,
        });
    }
    await disconnectClient(session);
}, 60000);
