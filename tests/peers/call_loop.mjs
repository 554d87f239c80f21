// Calls one tool over and over with the SDK client for a while, one call at a time, and prints
// one JSON line: each call's time in milliseconds, in order, and how many answers were errors.
// Usage: node call_loop.mjs <endpoint URL> <bearer token> <tool> <arguments as JSON> <seconds>
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, name, args, seconds] = process.argv.slice(2);
const out = {ms: [], errors: 0};
await reportScenario(out, async () => {
    const session = await connectClient(url, token, 'tarnwick-call-loop');
    const until = performance.now() + Number(seconds) * 1000;
    while (performance.now() < until) {
        const started = performance.now();
        const result = await session.client.callTool({name, arguments: JSON.parse(args)});
        out.ms.push(performance.now() - started);
        if (result.isError) out.errors += 1;
    }
    await disconnectClient(session);
}, (Number(seconds) + 60) * 1000);
