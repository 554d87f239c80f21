// What the test peers that drive the agent over MCP share: an SDK client connected with the
// bearer token and let go again, and a scenario run under a deadline that prints what it saw
// as one JSON line whatever happens.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

/// A client named `name`, connected to `url` with `token` as bearer.
export async function connectClient(url, token, name) {
    const transport = new StreamableHTTPClientTransport(new URL(url), {
        requestInit: {headers: {Authorization: `Bearer ${token}`}},
    });
    const client = new Client({name, version: '1.0.0'});
    await client.connect(transport);
    return {client, transport};
}

/// Ends the session of a client from connectClient and closes it.
export async function disconnectClient({client, transport}) {
    await transport.terminateSession();
    await client.close();
}

/// Runs `scenario`, which fills `out`, and prints `out` as one JSON line: with "fatal" set
/// when the scenario throws, or when it has not finished after `ms` (then the script exits
/// with code 2).
export async function reportScenario(out, scenario, ms = 30000) {
    const deadline = setTimeout(() => {
        out.fatal = 'timed out';
        console.log(JSON.stringify(out));
        process.exit(2);
    }, ms);
    try {
        await scenario();
    } catch (e) {
        out.fatal = String(e?.stack ?? e);
    }
    clearTimeout(deadline);
    console.log(JSON.stringify(out));
}
