// What the benchmark clients share: their --name value arguments, and an SDK client connected
// to the agent with the device token, with a `call` that answers a tool's parsed JSON.
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';
import path from 'node:path';

/** The command line's "--key value" pairs as an object. */
export function parseArgs(argv = process.argv.slice(2)) {
    return Object.fromEntries(
        argv.reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.slice(2), all[i + 1]]]), []));
}

/** Connects as `name` to args.url with args.token, loading the SDK from args.peers. */
export async function connectAgent(args, name) {
    const require = createRequire(path.join(args.peers, 'package.json'));
    const {Client} = await import(pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/index.js')));
    const {StreamableHTTPClientTransport} = await import(
        pathToFileURL(require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js')));
    const client = new Client({name, version: '1.0.0'});
    await client.connect(new StreamableHTTPClientTransport(new URL(args.url), {
        requestInit: {headers: {Authorization: `Bearer ${args.token}`}},
    }));
    async function call(toolName, a) {
        const r = await client.callTool({name: toolName, arguments: a}, undefined, {timeout: 900000});
        if (r.isError) throw new Error(`${toolName}: ${r.content[0].text}`);
        return JSON.parse(r.content[0].text);
    }
    return {client, call};
}
