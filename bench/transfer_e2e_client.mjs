// Calls one tool of the agent --rounds times with the same arguments and prints one JSON line
// with the milliseconds each call took and the last answer.
// Usage: node transfer_e2e_client.mjs --url U --token T --peers DIR --tool NAME --args JSON
//        --rounds N
import {connectAgent, parseArgs} from './mcp_bench_client.mjs';

const args = parseArgs();
const {client, call} = await connectAgent(args, 'tarnwick-transfer-bench');
const ms = [];
let answer;
for (let i = 0; i < Number(args.rounds ?? 3); i++) {
    const started = process.hrtime.bigint();
    answer = await call(args.tool, JSON.parse(args.args));
    ms.push(Number(process.hrtime.bigint() - started) / 1e6);
}
console.log(JSON.stringify({ms, answer}));
await client.close();
