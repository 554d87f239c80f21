// Declares a run with the SDK client the way an AI client does and prints one JSON line with
// what it saw: the tool list, run_begin with a blank label, run_end with the minted id, and
// run_end with a run id that is not a string.
// Usage: node run_tools.mjs <endpoint URL> <bearer token>
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const out = {};
const deadline = setTimeout(() => {
    out.fatal = 'timed out';
    console.log(JSON.stringify(out));
    process.exit(2);
}, 30000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: {headers: {Authorization: `Bearer ${token}`}},
});
const client = new Client({name: 'tarnwick-runs-test', version: '1.0.0'});

// A tool's answer: its text, and whether the call failed.
async function call(name, args) {
    const result = await client.callTool({name, arguments: args});
    return {text: result?.content?.[0]?.text, isError: result.isError === true};
}

try {
    await client.connect(transport);
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    out.begin = await call('run_begin', {label: '  '});
    const id = JSON.parse(out.begin.text).run_id;
    out.end = await call('run_end', {run_id: id});
    out.badEnd = await call('run_end', {run_id: 42});
    await transport.terminateSession();
    await client.close();
} catch (e) {
    out.fatal = String(e?.stack ?? e);
}
clearTimeout(deadline);
console.log(JSON.stringify(out));
