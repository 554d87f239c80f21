// Calls tools of a running agent with the SDK client and prints one JSON line with what it
// saw: the definitions of the tools whose names start with "system_", in list order, and for
// each call its answer text and error flag.
// Usage: node system_tools.mjs <endpoint URL> <bearer token> <calls file>
//   The calls file holds a JSON array of {"name": ..., "arguments": {...}}.
import {readFileSync} from 'node:fs';
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, callsFile] = process.argv.slice(2);
const out = {results: []};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 60000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-system-test', version: '1.0.0'});

try {
    const calls = JSON.parse(readFileSync(callsFile, 'utf8'));
    await client.connect(transport);
    out.tools = (await client.listTools()).tools.filter((t) => t.name.startsWith('system_'));
    for (const call of calls) {
        const started = Date.now();
        const result = await client.callTool(call, undefined, {timeout: 50000});
        out.results.push({
            text: result?.content?.[0]?.text,
            isError: result.isError === true,
            ms: Date.now() - started,
        });
    }
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
