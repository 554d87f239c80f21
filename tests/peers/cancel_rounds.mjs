// Makes tool calls that write a file one after another with the SDK client, each cancelled
// by the client (notifications/cancelled) at a point of its transfer, and prints one JSON
// line: per round, how the agent decided the call (the status of the call's line in
// mcp_diag.log) and what the client got back when the answer came before the cancel.
// Usage: node cancel_rounds.mjs <endpoint URL> <bearer token> <mcp_diag.log> <rounds file>
//   The rounds file holds a JSON array of {"name", "arguments", "watch", "cancel_at"}: the
//   call is cancelled once a staged file beside `watch` ("<watch>.part-*") holds at least
//   `cancel_at` bytes (0: as soon as one exists).
import {readFileSync, readdirSync, statSync} from 'node:fs';
import {basename, dirname, join} from 'node:path';
import {connectClient, disconnectClient, reportScenario} from './sdk_client.mjs';

const [url, token, diagFile, roundsFile] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The largest staged file beside `watch`, or -1 when there is none.
function stagedBytes(watch) {
    const prefix = `${basename(watch)}.part`;
    let largest = -1;
    let names = [];
    try {
        names = readdirSync(dirname(watch));
    } catch {
        return -1;
    }
    for (const name of names) {
        if (!name.startsWith(prefix)) continue;
        try {
            largest = Math.max(largest, statSync(join(dirname(watch), name)).size);
        } catch {
            // gone meanwhile
        }
    }
    return largest;
}

// The statuses of the diagnostics lines of calls of `tool`, in order.
function callStatuses(tool) {
    let text = '';
    try {
        text = readFileSync(diagFile, 'utf8');
    } catch {
        return [];
    }
    const marker = `[call] tool=${tool} ms=`;
    return text.split('\n').filter((line) => line.includes(marker)).map((line) => {
        const rest = line.slice(line.indexOf(marker) + marker.length);
        return rest.slice(rest.indexOf(' ') + 1);
    });
}

const out = {rounds: []};
await reportScenario(out, async () => {
    const rounds = JSON.parse(readFileSync(roundsFile, 'utf8'));
    const session = await connectClient(url, token, 'tarnwick-cancel-rounds');
    // Lines of earlier calls of the same tools are not this script's.
    const seen = {};
    for (const round of rounds) seen[round.name] ??= callStatuses(round.name).length;
    for (const round of rounds) {
        const abort = new AbortController();
        let settled = false;
        const call = session.client
            .callTool({name: round.name, arguments: round.arguments}, undefined,
                {timeout: 100000, signal: abort.signal})
            .then((result) => ({text: result?.content?.[0]?.text, isError: result.isError === true}))
            .catch((e) => (abort.signal.aborted ? {cancelled: true} : {failed: String(e)}))
            .finally(() => {
                settled = true;
            });
        while (!settled) {
            if (stagedBytes(round.watch) >= round.cancel_at) {
                abort.abort();
                break;
            }
            await sleep(1);
        }
        const client = await call;
        // The call's line is written when the agent has decided it: the next round starts only
        // then, so the n-th line is the n-th round's.
        seen[round.name] += 1;
        let statuses = callStatuses(round.name);
        for (let waited = 0; statuses.length < seen[round.name] && waited < 30000; waited += 10) {
            await sleep(10);
            statuses = callStatuses(round.name);
        }
        out.rounds.push({status: statuses[seen[round.name] - 1] ?? null, client});
    }
    await disconnectClient(session);
}, 300000);
