// Declares a run with the SDK client the way an AI client does and prints one JSON line with
// what it saw: the tool list, run_begin with a blank label, run_end with the minted id (or
// with "run-none" when run_begin failed), and run_end with a run id that is not a string.
// Usage: node run_tools.mjs <endpoint URL> <bearer token>
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token] = process.argv.slice(2);
const out = {};

await reportScenario(out, async () => {
    const connection = await connectClient(url, token, 'tarnwick-runs-test');
    const {client} = connection;
    // A tool's answer: its text, and whether the call failed.
    const call = async (name, args) => {
        const result = await client.callTool({name, arguments: args});
        return {text: result?.content?.[0]?.text, isError: result.isError === true};
    };
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    out.begin = await call('run_begin', {label: '  '});
    const id = out.begin.isError ? 'run-none' : JSON.parse(out.begin.text).run_id;
    out.end = await call('run_end', {run_id: id});
    out.badEnd = await call('run_end', {run_id: 42});
    await disconnectClient(connection);
});
