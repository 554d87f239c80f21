// Saves memories from several SDK clients at once, each one call after another, until the
// agent goes away (or for at most <seconds>), and prints one JSON line: the titles answered as
// saved (`saved`), those answered as not saved with the answer's text (`failed`), and those
// whose call got no answer (`unanswered`).
// Usage: node save_loop.mjs <endpoint URL> <bearer token> <clients> <title prefix>
//        <content bytes> <seconds>
import {connectClient, reportScenario} from './sdk_client.mjs';

const [url, token, clients, prefix, bytes, seconds] = process.argv.slice(2);
/// How long one call may take before it counts as unanswered.
const CALL_TIMEOUT_MS = 5000;
const out = {saved: [], failed: [], unanswered: []};
const content = 'Notes on the device. '.repeat(Math.ceil(Number(bytes) / 21)).slice(0, Number(bytes));

async function saveUntilGone(session, client) {
    const until = performance.now() + Number(seconds) * 1000;
    for (let n = 0; performance.now() < until; ++n) {
        const title = `${prefix}-${client}-${n}`;
        let result;
        try {
            result = await session.client.callTool({name: 'memory_save', arguments: {title, content}},
                                                   undefined, {timeout: CALL_TIMEOUT_MS});
        } catch {
            out.unanswered.push(title);
            return;
        }
        const text = result?.content?.[0]?.text ?? '';
        let reply = null;
        try {
            reply = JSON.parse(text);
        } catch {
            // an error's display text
        }
        if (!result.isError && reply?.ok === true) out.saved.push(title);
        else out.failed.push([title, text]);
    }
}

await reportScenario(out, async () => {
    const sessions = await Promise.all(Array.from({length: Number(clients)},
                                                  (_, i) => connectClient(url, token, `save-loop-${i}`)));
    await Promise.all(sessions.map((session, i) => saveUntilGone(session, i)));
}, (Number(seconds) + 60) * 1000);
// The clients' transports are left as the agent left them: nothing more to wait for.
process.exit(0);
