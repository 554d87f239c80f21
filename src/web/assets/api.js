// The panel's road to the agent: the device token, JSON calls with the bearer header, tool
// calls, and the two live event streams read with fetch (EventSource cannot send the header).

const TOKEN_KEY = 'tarnwick.panel.token';

/**
 * The device token: the one the page was served with, else the one the operator typed
 *  (kept for this browser tab only, never in the URL).
 */
export function token() {
    if (typeof window.__PANEL_TOKEN__ === 'string' && window.__PANEL_TOKEN__) {
        return window.__PANEL_TOKEN__;
    }
    let saved = sessionStorage.getItem(TOKEN_KEY);
    if (!saved) {
        saved = (window.prompt('Device token') || '').trim();
        if (saved) sessionStorage.setItem(TOKEN_KEY, saved);
    }
    return saved || '';
}

/** Forgets a typed token that the agent refused. */
export function forgetToken() { sessionStorage.removeItem(TOKEN_KEY); }

function headers(extra) { return Object.assign({Authorization: 'Bearer ' + token()}, extra || {}); }

/** Calls a JSON route; the parsed answer, or {ok:false,error} for a failure. */
export async function api(method, path, body) {
    const init = {method, headers: headers()};
    if (body !== undefined) {
        init.body = typeof body === 'string' ? body : JSON.stringify(body);
        init.headers['Content-Type'] = 'application/json';
    }
    let response;
    try {
        response = await fetch(path, init);
    } catch (e) {
        return {ok: false, error: String(e)};
    }
    if (response.status === 401) forgetToken();
    const text = await response.text();
    try {
        const reply = JSON.parse(text);
        // A refusal without its own mark (a status of 4xx or 5xx) still counts as one.
        if (!response.ok && reply && typeof reply === 'object' && reply.ok === undefined)
            reply.ok = false;
        return reply;
    } catch {
        return {ok: false, status: response.status, error: text || response.statusText};
    }
}

/** Calls an agent tool directly; {ok, result} or {ok:false, error, code}. */
export function tool(name, args) {
    return api('POST', '/api/tools/' + encodeURIComponent(name), args || {});
}

/** Fetches a file of a route as an object URL (screenshots). */
export async function blobUrl(path) {
    const response = await fetch(path, {headers: headers()});
    if (!response.ok) throw new Error(response.status + ' ' + response.statusText);
    return URL.createObjectURL(await response.blob());
}

/** Splits a server-sent event stream into its data values; comments are skipped. */
async function* sseValues(body) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
        const {value, done} = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, {stream: true});
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const data = block.split('\n')
                             .filter((line) => line.startsWith('data:'))
                             .map((line) => line.slice(5).replace(/^ /, ''))
                             .join('\n');
            if (!data) continue;
            try {
                yield JSON.parse(data);
            } catch {
                // Not JSON: nothing the panel can use.
            }
        }
    }
}

const MAX_BACKOFF_MS = 30000;

/**
 * Follows one stream for as long as the page lives, reconnecting with a growing pause (the
 *  agent answers 503 past 64 viewers). `onValue` gets each value; `onOpen` each connect.
 */
export function follow(path, onValue, onOpen, onState) {
    let delay = 1000;
    const run = async () => {
        for (;;) {
            try {
                const response = await fetch(path, {headers: headers()});
                if (response.ok && response.body) {
                    delay = 1000;
                    onState(true);
                    onOpen();
                    for await (const value of sseValues(response.body)) onValue(value);
                } else if (response.status === 401) {
                    forgetToken();
                }
            } catch {
                // Dropped: reconnect below.
            }
            onState(false);
            await new Promise((resolve) => setTimeout(resolve, delay));
            delay = Math.min(delay * 2, MAX_BACKOFF_MS);
        }
    };
    run();
}

/**
 * Follows the agent events: tracks the epoch and the newest seq, and after a lag or a
 *  reconnect fills the gap from /api/events/poll. A changed epoch (the agent restarted)
 *  calls `onReset`.
 */
export function followEvents(onEvent, onReset, onState) {
    let epoch = null;
    let lastSeq = 0;
    let connected = false;
    const fill = async () => {
        const poll = await api('GET', '/api/events/poll?after=' + lastSeq);
        if (poll && Array.isArray(poll.events)) {
            if (poll.epoch !== undefined && epoch !== null &&
                String(poll.epoch) !== String(epoch)) {
                epoch = poll.epoch;
                lastSeq = 0;
                onReset();
                return;
            }
            for (const envelope of poll.events) take(envelope);
        }
    };
    const take = (envelope) => {
        if (typeof envelope.seq === 'number' && envelope.seq <= lastSeq) return;
        if (typeof envelope.seq === 'number') lastSeq = envelope.seq;
        onEvent(envelope);
    };
    follow(
        '/api/events',
        (value) => {
            if (value.epoch !== undefined && value.event === undefined) {
                const changed = epoch !== null && String(value.epoch) !== String(epoch);
                epoch = value.epoch;
                if (changed) {
                    lastSeq = 0;
                    onReset();
                } else if (connected) {
                    fill();
                }
                connected = true;
            } else if (value.lagged !== undefined) {
                fill();
            } else if (value.event !== undefined) {
                take(value);
            }
        },
        () => {},
        onState,
    );
}
