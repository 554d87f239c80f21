// Times terminal_execute of `true` without a session against two agents, interleaved call by
// call so that both see the same machine load, and prints each one's figures.
// Usage: node child_keeper_cost_client.mjs --peers DIR --token T --calls N --before URL --after URL
import {connectAgent, ms, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const calls = Number(args.calls);
const agents = {};
for (const name of ['before', 'after'])
    agents[name] = {...await connectAgent({...args, url: args[name]}, `tarnwick-keeper-bench-${name}`), times: []};

async function once(agent) {
    const r = await agent.client.callTool({name: 'terminal_execute', arguments: {command: 'true'}});
    if (r.isError || !r.content[0].text.includes('Exit: 0')) throw new Error(r.content[0].text);
}

for (const agent of Object.values(agents)) for (let i = 0; i < 3; ++i) await once(agent);
for (let i = 0; i < calls; ++i) {
    for (const agent of Object.values(agents)) {
        const t0 = process.hrtime.bigint();
        await once(agent);
        agent.times.push(ms(t0));
    }
}
const q = (sorted, f) => sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))];
for (const [name, agent] of Object.entries(agents)) {
    const t = [...agent.times].sort((a, b) => a - b);
    console.log(`${name.padEnd(6)} terminal_execute local 'true' x${calls}: min ${t[0].toFixed(2)} ms, ` +
        `median ${q(t, 0.5).toFixed(2)} ms, p90 ${q(t, 0.9).toFixed(2)} ms, max ${t.at(-1).toFixed(2)} ms`);
    await agent.client.close();
}
