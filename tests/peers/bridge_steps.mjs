// Drives the agent's mcp_client_* tools with the SDK client: runs the steps given as JSON and
// prints one JSON line with each step's answer ({text, isError, ms}).
// A step is {"tool": name, "args": {...}}, or {"post": url} for a plain POST to a peer.
// Usage: node bridge_steps.mjs <endpoint URL> <bearer token> '<steps JSON>'
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, steps] = process.argv.slice(2);
const out = {results: []};

await reportScenario(out, async () => {
    const connection = await connectClient(url, token, 'tarnwick-bridge-test');
    for (const step of JSON.parse(steps)) {
        const started = performance.now();
        if (step.post) {
            const response = await fetch(step.post, {method: 'POST'});
            out.results.push({text: await response.text(), isError: !response.ok, ms: 0});
            continue;
        }
        const result = await connection.client.callTool(
            {name: step.tool, arguments: step.args ?? {}}, undefined, {timeout: 120000});
        out.results.push({
            text: result?.content?.[0]?.text,
            isError: result.isError === true,
            ms: Math.round(performance.now() - started),
        });
    }
    await disconnectClient(connection);
}, 170000);
