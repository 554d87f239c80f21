// The panel application: a navigation, one view per area of the agent, each drawn from the
// JSON API and redrawn when the live streams say its data changed. Every action shows that it
// runs and then its outcome where it was started, and that outcome survives redraws.
import {api, blobUrl, follow, followEvents, tool} from './api.js';

const VIEWS = [
    ['status', 'Status'],
    ['sessions', 'Sessions'],
    ['logs', 'Logs'],
    ['boots', 'Boots'],
    ['vitals', 'Vitals'],
    ['monitors', 'Watches'],
    ['settings', 'Settings'],
    ['update', 'Update'],
    ['plugins', 'Plugins'],
    ['tools', 'Tools'],
    ['evidence', 'Evidence'],
    ['timeline', 'Timeline'],
];

// Which views a panel notification concerns.
const NOTIFIED = {
    'sessions-changed': ['sessions', 'session', 'status'],
    'session-evicted': ['sessions', 'session'],
    'monitor-change': ['monitors'],
    'playwright-changed': ['plugins'],
    'browser-actions-changed': ['evidence', 'timeline'],
};

// Session records shown at most, newest first.
const RECORDS_SHOWN = 300;

// ---- small DOM helpers -------------------------------------------------------------------

function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
        if (key.startsWith('on'))
            node.addEventListener(key.slice(2), value);
        else if (value !== undefined && value !== null && value !== false)
            node.setAttribute(key, value);
    }
    for (const child of children.flat()) {
        if (child === null || child === undefined || child === false) continue;
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
}

function card(title, ...children) {
    return el('section', {class: 'card'}, title ? el('h2', {}, title) : null, ...children);
}

function empty(text) { return el('p', {class: 'empty'}, text || 'Nothing here yet.'); }

function failure(reply) { return el('p', {class: 'bad', 'data-error': ''}, errorText(reply)); }

function errorText(reply) { return (reply && (reply.error || reply.code)) || 'request failed'; }

/** A time stamp in milliseconds as local date and time. */
function when(ms) {
    if (typeof ms !== 'number' || ms <= 0) return '—';
    return new Date(ms).toLocaleString();
}

/** Seconds as days, hours, minutes and seconds. */
function duration(secs) {
    if (typeof secs !== 'number') return '—';
    const parts = [];
    const units = [['d', 86400], ['h', 3600], ['m', 60]];
    let rest = Math.floor(secs);
    for (const [unit, size] of units) {
        if (rest >= size) {
            parts.push(Math.floor(rest / size) + unit);
            rest %= size;
        }
    }
    if (rest || parts.length === 0) parts.push(rest + 's');
    return parts.join(' ');
}

// Keys whose numbers are Unix milliseconds.
const TIME_KEYS = new Set([
    'ts_ms', 'at_ms', 'mtime_ms', 'started_at', 'last_ok_ms', 'since_ms', 'created_at_ms',
    'ended_at_ms', 'started_at_ms'
]);

/**
 * One value of a reply as something readable: texts with line breaks as lines, objects as
 *  nested lists, arrays of objects as tables.
 */
function show(value, key) {
    if (value === null || value === undefined) return el('span', {class: 'muted'}, '—');
    if (typeof value === 'boolean')
        return el('span', {class: value ? 'ok' : 'bad'}, value ? 'yes' : 'no');
    if (typeof value === 'number') return TIME_KEYS.has(key) ? when(value) : String(value);
    if (typeof value === 'string') return value.includes('\n') ? el('pre', {}, value) : value;
    if (Array.isArray(value)) {
        if (value.length === 0) return el('span', {class: 'muted'}, 'none');
        if (value.every((row) => row && typeof row === 'object' && !Array.isArray(row))) {
            const columns = [...new Set(value.flatMap((row) => Object.keys(row)))];
            return table(columns, value.map((row) => columns.map((c) => show(row[c], c))));
        }
        if (value.every((item) => typeof item !== 'object' || item === null))
            return value.join(', ');
        return el('ul', {}, value.map((item) => el('li', {}, show(item))));
    }
    const entries = Object.entries(value);
    if (entries.length === 0) return el('span', {class: 'muted'}, 'none');
    return el('dl', {}, entries.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, show(v, k))]));
}

function table(columns, rows, attrs) {
    return el(
        'table', attrs || {}, el('tr', {}, columns.map((c) => el('th', {}, c))),
        rows.map((cells) => el('tr', {}, cells.map((cell) => el('td', {}, cell)))));
}

/** Label and value pairs as a definition list. */
function facts(pairs) {
    return el(
        'dl', {}, pairs.filter(Boolean).flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
}

/** The array a route or tool answered, wherever it keeps it. */
function listOf(reply, ...keys) {
    if (Array.isArray(reply)) return reply;
    for (const key of keys)
        if (reply && Array.isArray(reply[key])) return reply[key];
    return [];
}

// ---- actions: busy state, outcome in place, typed drafts that survive redraws ------------

const running = new Set();
const outcomes = new Map();
const drafts = new Map();

/**
 * The outcome of a route reply: its error text, else `success` (a text, or a function of
 *  the reply giving one).
 */
function settle(reply, success) {
    if (!reply || reply.ok === false) return {ok: false, text: errorText(reply)};
    return {ok: true, text: typeof success === 'function' ? success(reply) : success};
}

/**
 * The outcome of a direct tool call: the route's error, the tool's own refusal, or the
 *  result as JSON.
 */
function settleTool(reply) {
    if (!reply || reply.ok === false) return {ok: false, text: errorText(reply)};
    const result = reply.result;
    if (result && typeof result === 'object' && result.ok === false) {
        return {ok: false, text: errorText(result), detail: JSON.stringify(result, null, 2)};
    }
    return {ok: true, text: 'done', detail: JSON.stringify(result, null, 2)};
}

/**
 * Runs `work` (answering {ok, text[, detail]}) as the action `key`: the view is redrawn with
 *  the action busy, and again with its outcome.
 */
async function perform(key, work) {
    if (running.has(key)) return;
    running.add(key);
    outcomes.delete(key);
    render();
    let result;
    try {
        result = await work();
    } catch (e) {
        result = {ok: false, text: String((e && e.message) || e)};
    }
    running.delete(key);
    outcomes.set(key, result);
    render();
}

/** A button for the action `key`, disabled and marked busy while the action runs. */
function actionButton(key, label, work, attrs) {
    const busy = running.has(key);
    return el(
        'button', Object.assign({}, attrs, {
            type: 'button',
            'data-action': key,
            disabled: busy || (attrs && attrs.disabled),
            'aria-busy': busy ? 'true' : null,
            onclick: () => perform(key, work),
        }),
        busy ? label + '…' : label);
}

/** The outcome of the action `key` where it was started: busy, an error text or a result. */
function outcome(key) {
    if (running.has(key)) {
        return el('span', {class: 'muted', 'data-outcome': 'busy', 'data-for': key}, 'working…');
    }
    const result = outcomes.get(key);
    if (!result) return null;
    return el(
        'span', {class: 'outcome', 'data-for': key},
        el('span', {class: result.ok ? 'ok' : 'bad', 'data-outcome': result.ok ? 'ok' : 'error'},
           result.text),
        result.detail ? el('pre', {'data-field': key + '-result'}, result.detail) : null);
}

/** A text field whose typed value survives redraws until the view changes. */
function field(key, attrs) {
    const value = drafts.has(key) ? drafts.get(key) : (attrs && attrs.value);
    return el('input', Object.assign({}, attrs, {
        name: key,
        value: value ?? null,
        oninput: (e) => drafts.set(key, e.target.value),
    }));
}

/** The current value of a field: the typed draft, else `fallback`. */
function draft(key, fallback) { return drafts.has(key) ? drafts.get(key) : fallback ?? ''; }

/** A select whose choice survives redraws. */
function choice(key, options, attrs) {
    const chosen = draft(key, attrs && attrs.value);
    return el(
        'select',
        Object.assign({}, attrs, {name: key, onchange: (e) => drafts.set(key, e.target.value)}),
        options.map(
            ([value, label]) =>
                el('option', {value, selected: value === chosen ? '' : null}, label)));
}

function row(...children) { return el('div', {class: 'row'}, ...children); }

// ---- views -------------------------------------------------------------------------------

const views = {};

views.status = async () => {
    const status = await api('GET', '/api/status');
    if (status.ok === false) return [card('Agent', failure(status))];
    const relay = status.relay || {};
    const pct = (v) => (typeof v === 'number' ? v.toFixed(1) + ' %' : '—');
    return [
        card('Agent', facts([
                 ['Version', el('strong', {'data-field': 'version'}, status.version ?? '?')],
                 status.release ? ['Release', status.release] : null,
                 ['Listening on', `${status.host}:${status.port}`],
                 ['Up for', duration(status.uptime_secs)],
                 ['Live sessions', String(status.live_sessions ?? 0)],
                 [
                     'Waiting approvals',
                     status.pending_approvals ? el('a', {href: '#/sessions', class: 'warn'},
                                                   String(status.pending_approvals)) :
                                                '0'
                 ],
                 ['CPU', pct(status.cpu_pct)],
                 [
                     'Memory',
                     pct(status.mem_pct) +
                         (status.mem_total_mb ? ` of ${status.mem_total_mb} MB` : '')
                 ],
                 [
                     'Last start',
                     status.last_boot ?
                         `${status.last_boot}${
                             status.last_boot_kind ? ` (${status.last_boot_kind})` : ''}` :
                                                     '—'
                 ],
                 ['Configuration', el('code', {}, status.config_path ?? '—')],
             ])),
        card(
            'Relay',
            relay.configured ? facts([
                ['Connected', show(!!relay.connected)],
                ['Last success', when(relay.last_ok_ms)],
                ['Failures in a row', String(relay.consecutive_failures ?? 0)],
                [
                    'Last error',
                    relay.last_error ? el('span', {class: 'bad'}, relay.last_error) : '—'
                ],
            ]) :
                               empty('No relay configured.')),
        card(
            'Serial ports',
            listOf(status, 'serial_ports').length ?
                table(
                    ['session', 'port', 'baud'],
                    status.serial_ports.map(
                        (p) =>
                            [el('a', {href: '#/session/' + encodeURIComponent(p.id)}, p.id),
                             p.port_name, String(p.baud_rate)])) :
                empty('No serial port open.')),
        status.boxed_versions !== undefined ?
            card('Bundled components', show(status.boxed_versions)) :
            null,
        card(
            'Run',
            row(field('exit-reason', {placeholder: 'reason (default: stop)'}),
                actionButton(
                    'mark-exit', 'Mark clean exit',
                    async () => {
                        const reason = draft('exit-reason').trim();
                        const reply =
                            await api('POST', '/api/run/mark-exit', reason ? {reason} : {});
                        return settle(
                            reply,
                            (r) =>
                                (r.marked ? `marked (${r.reason})` : 'already marked in this run'));
                    }),
                outcome('mark-exit'))),
    ];
};

function holderText(s) { return s.held_by_human ? 'human' : 'AI'; }

views.sessions = async () => {
    const [reply, stored] =
        await Promise.all([tool('terminal_list', {}), api('GET', '/api/sessions')]);
    const sessions = reply.ok ? listOf(reply.result, 'sessions') : [];
    const link = (id) => el('a', {href: '#/session/' + encodeURIComponent(id)}, id);
    const storedRows = listOf(stored, 'sessions');
    return [
        card(
            'Live sessions',
            !reply.ok ?
                failure(reply) :
                sessions.length === 0 ?
                empty('No open sessions.') :
                table(
                    ['id', 'label', 'kind', 'held by', 'approval', 'goal'],
                    sessions.map(
                        (s) =>
                            [link(s.id),
                             s.label || '—',
                             s.kind,
                             holderText(s),
                             s.pending_approval      ? el('span', {class: 'warn'},
                                                          'waiting: ' + s.pending_approval.command) :
                                 s.approval_required ? 'gate armed' :
                                                       'off',
                             s.goal || '—',
    ]))),
        card(
            'Recorded sessions',
            stored.ok === false ?
                failure(stored) :
                storedRows.length === 0 ?
                empty('No session records.') :
                table(['id', 'kind', 'label', 'last record', 'at'], storedRows.map((s) => {
                    const st = s.state || {};
                    const last = [
                        st.kind, st.status,
                        st.exit_code !== null && st.exit_code !== undefined ?
                            'exit ' + st.exit_code :
                            null,
                        st.reason
                    ].filter(Boolean).join(' — ');
                    return [
                        link(s.id), s.kind || '—', s.label || '—', last || '—',
                        st.ts ? when(st.ts * 1000) : '—'
                    ];
                }))),
    ];
};

let xtermLoading = null;

/** Loads the terminal emulator the first time a terminal view opens. */
function loadXterm() {
    if (!xtermLoading) {
        const script = (src) => new Promise((resolve, reject) => {
            document.head.append(el('script', {src, onload: resolve, onerror: reject}));
        });
        xtermLoading =
            script('vendor/xterm.min.js').then(() => script('vendor/xterm-addon-fit.min.js'));
    }
    return xtermLoading;
}

function decodeBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
}

// The terminal view of the open session, kept across redraws of its controls.
let sessionTerm = null;

/** The readable text of one audit record. */
function recordText(r) {
    const parts = [];
    if (r.status !== undefined && r.status !== null) parts.push(String(r.status));
    if (r.command) parts.push(r.command);
    if (r.text) parts.push(terminalText(r.text));
    if (typeof r.exit_code === 'number') parts.push('exit ' + r.exit_code);
    if (r.reason) parts.push(r.reason);
    if (typeof r.duration_ms === 'number') parts.push(r.duration_ms + ' ms');
    const text = parts.join(' — ');
    return text.includes('\n') ? el('pre', {}, text) : text;
}

// Terminal control sequences: OSC (ended by BEL or ST), CSI, other escapes, and control
// characters but tab and line feed.
const CONTROL_SEQUENCES =
    /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-?]*[ -\/]*[@-~]|\x1b[@-_]|[\x00-\x08\x0b-\x1f\x7f]/g;

/** Recorded terminal output as plain text: what the screen showed, without its controls. */
function terminalText(text) { return text.replace(/\r\n/g, '\n').replace(CONTROL_SEQUENCES, ''); }

/** The first word of a command: what "approve and grant" lets through from then on. */
function firstWord(command) { return (command || '').trim().split(/\s+/)[0] || ''; }

views.session = async (id) => {
    const path = '/api/sessions/' + encodeURIComponent(id);
    const [reply, records] = await Promise.all([tool('terminal_list', {}), api('GET', path)]);
    const session =
        reply.ok ? listOf(reply.result, 'sessions').find((s) => s.id === id) : undefined;
    const control = (body, success) =>
        api('POST', path + '/control', body).then((r) => settle(r, success));

    let controls;
    if (!reply.ok) {
        controls = failure(reply);
    } else if (!session) {
        controls = empty('This session is not open.');
    } else {
        const held = session.held_by_human;
        const pending = session.pending_approval;
        const grants = session.approval_grants || [];
        const decide = (approve, grant) => async () => {
            const before = new Set(grants);
            const r = await api('POST', path + '/approval', {id: pending.id, approve, grant});
            return settle(r, (answer) => {
                if (!answer.decided) return 'no longer waiting: nothing decided';
                if (!approve) return 'refused';
                const added = (answer.approval_grants || []).filter((w) => !before.has(w));
                if (!grant) return 'approved';
                return added.length ?
                    `approved; granted ${added.join(', ')}` :
                    'approved; no word granted (not a simple command, or already granted)';
            });
        };
        controls = el(
            'div', {},
            row(el('span', {}, 'Held by ',
                   el('strong', {'data-field': 'holder'}, held ? 'you (a human)' : 'the AI')),
                held ? actionButton(
                           'holder', 'Hand back to the AI',
                           () => control({holder: 'ai'}, 'handed back to the AI')) :
                       actionButton(
                           'holder', 'Take over',
                           () => control({holder: 'human'}, 'you hold the session'),
                           {class: 'secondary'}),
                outcome('holder')),
            held ?
                el('p', {class: 'warn', 'data-field': 'held-note'},
                   'You hold this session: the AI\'s commands are refused ("A human holds this session") until you hand it back. ' +
                       'The command box below goes through the AI\'s road, so it is off while you hold the session.') :
                null,
            row(el('span', {}, 'Approval gate ',
                   el('strong', {'data-field': 'gate'},
                      session.approval_required ? 'armed' : 'off')),
                actionButton(
                    'gate', session.approval_required ? 'Disarm' : 'Arm',
                    () => control(
                        {approval_required: !session.approval_required},
                        (r) => (r.approval_required ? 'armed' : 'disarmed')),
                    {class: 'secondary'}),
                outcome('gate')),
            pending ?
                el('div', {class: 'approval', 'data-approval': pending.id},
                   el('p', {}, 'The AI asks to run: ', el('code', {}, pending.command)),
                   row(actionButton('approve', 'Approve', decide(true, false)),
                       actionButton(
                           'approve-grant', `Approve and grant "${firstWord(pending.command)}"`,
                           decide(true, true)),
                       actionButton('refuse', 'Refuse', decide(false, false), {class: 'danger'}))) :
                null,
            row(outcome('approve'), outcome('approve-grant'), outcome('refuse')),
            el('h3', {}, 'Granted words'),
            grants.length === 0 ?
                el('p', {class: 'empty', 'data-field': 'grants'},
                   'No word granted: every command asks while the gate is armed.') :
                el('ul', {class: 'grants', 'data-field': 'grants'},
                   grants.map(
                       (word) =>
                           el('li', {'data-grant': word}, el('code', {}, word), ' ',
                              actionButton(
                                  'revoke:' + word, 'Revoke',
                                  async () => {
                                      const r = await api('POST', path + '/grants', {grant: word});
                                      return settle(r, `revoked ${word}`);
                                  },
                                  {class: 'secondary'})))),
            row(grants.length > 1 ?
                    actionButton(
                        'revoke-all', 'Revoke all',
                        async () =>
                            settle(await api('POST', path + '/grants', {all: true}), 'all revoked'),
                        {class: 'secondary'}) :
                    null,
                // A revoked word leaves the list; its outcome stays.
                ...[...new Set([...running, ...outcomes.keys()])]
                    .filter((k) => k.startsWith('revoke:'))
                    .map(outcome),
                outcome('revoke-all')),
            el('h3', {}, 'Goal'),
            row(field(
                    'goal',
                    {value: session.goal || '', placeholder: 'what this session is for', size: 50}),
                actionButton(
                    'goal-set', 'Set goal',
                    async () => {
                        const r = await control(
                            {goal: draft('goal', session.goal || '')},
                            (a) => (a.goal ? 'goal set' : 'goal cleared'));
                        if (r.ok) drafts.delete('goal');
                        return r;
                    }),
                actionButton(
                    'goal-clear', 'Clear',
                    async () => {
                        const r = await control({goal: ''}, 'goal cleared');
                        if (r.ok) drafts.delete('goal');
                        return r;
                    },
                    {class: 'secondary', disabled: !session.goal}),
                outcome('goal-set'), outcome('goal-clear')));
    }

    if (!sessionTerm || sessionTerm.id !== id) {
        if (sessionTerm) sessionTerm.dispose();
        sessionTerm = makeTerminal(id);
    }
    const closedOff = !session || session.held_by_human;
    const runCommand = async () => {
        const text = draft('command');
        if (!text.trim()) return {ok: false, text: 'type a command first'};
        drafts.delete('command');
        const result = settleTool(await tool('terminal_execute', {session_id: id, command: text}));
        sessionTerm.poll();
        return {ok: result.ok, text: result.ok ? 'finished' : result.text};
    };
    const command =
        row(field('command', {
                placeholder: 'command',
                size: 60,
                disabled: closedOff,
                onkeydown: (e) => {
                    if (e.key === 'Enter') perform('run', runCommand);
                }
            }),
            actionButton('run', 'Run', runCommand, {disabled: closedOff}), outcome('run'));

    const events = listOf(records, 'events');
    return [
        card('Session ' + id, controls),
        card('Terminal', sessionTerm.node, command),
        card(
            'Records',
            records.ok === false    ? failure(records) :
                events.length === 0 ? empty('No records.') :
                                      table(
                                          ['time', 'kind', 'text'],
                                          events.slice(-RECORDS_SHOWN)
                                              .reverse()
                                              .map(
                                                  (r) =>
                                                      [when(r.ts_ms ?? (r.ts ? r.ts * 1000 : 0)),
                                                       r.kind || '—', recordText(r)]),
                                          {'data-field': 'records'})),
    ];
};

/** A terminal view that follows a session's output through terminal_read. */
function makeTerminal(id) {
    const node = el('div', {class: 'terminal'});
    let offset = 0;
    let term = null;
    let busy = false;
    let timer = null;
    const state = {
        id,
        node,
        async poll() {
            if (busy || !term) return;
            busy = true;
            try {
                const reply = await tool('terminal_read', {session_id: id, offset, clean: false});
                if (reply.ok && reply.result) {
                    const r = reply.result;
                    if (r.raw)
                        term.write(decodeBase64(r.raw));
                    else if (r.text)
                        term.write(r.text);
                    if (typeof r.end === 'number') offset = r.end;
                }
            } finally {
                busy = false;
            }
        },
        dispose() {
            clearInterval(timer);
            if (term) term.dispose();
        },
    };
    loadXterm().then(() => {
        term = new window.Terminal({convertEol: false, fontSize: 13, scrollback: 5000});
        const fit = new window.FitAddon.FitAddon();
        term.loadAddon(fit);
        term.open(node);
        fit.fit();
        state.poll();
        timer = setInterval(() => state.poll(), 1000);
    });
    return state;
}

views.logs = async () => {
    const logs = await api('GET', '/api/logs');
    if (logs.ok === false) return [card('Logs', failure(logs))];
    const parts = [card(
        'Logs',
        el('p', {class: 'muted'}, 'The newest part of each log in ',
           el('code', {}, logs.dir ?? '?'), '.'))];
    for (const log of listOf(logs, 'logs')) {
        const lines = (log.log || '').split(/\r?\n/);
        if (lines.length && lines[lines.length - 1] === '') lines.pop();
        const box =
            el('div', {class: 'log', 'data-log': log.name},
               lines.map((line) => el('div', {class: 'line'}, line)));
        parts.push(card(
            log.name,
            !log.present           ? empty('Not present.') :
                lines.length === 0 ? empty('Empty.') :
                                     box));
        // The newest lines are at the end.
        setTimeout(() => (box.scrollTop = box.scrollHeight), 0);
    }
    return parts;
};

views.boots = async () => {
    const boots = await api('GET', '/api/boots');
    if (boots.ok === false) return [card('Boots', failure(boots))];
    const summary = boots.summary || {};
    const records = listOf(boots, 'boots');
    return [
        card(
            'Starts',
            el('p', {'data-field': 'boot-summary'},
               `${summary.boots ?? 0} start(s) and ${summary.crashes ?? 0} crash(es) in the last ${
                   duration(summary.window_secs ?? 86400)}.`),
            records.length === 0 ?
                empty('No start recorded.') :
                table(
                    ['time', 'kind', 'detail', 'previous run lasted', 'gap before', 'release'],
                    records.map(
                        (b) =>
                            [when(b.ts_ms),
                             el('span', {class: b.kind === 'crashed' ? 'bad' : ''}, b.kind ?? '—'),
                             b.detail ?? '—',
                             b.uptime_secs !== undefined ? duration(b.uptime_secs) : '—',
                             b.gap_secs !== undefined ? duration(b.gap_secs) : '—',
                             b.release ?? '—']))),
    ];
};

function chart(samples) {
    const width = 600;
    const height = 160;
    const points = (key) => samples
                                .map(
                                    (s, i) =>
                                        (typeof s[key] === 'number' ?
                                             `${(i / Math.max(samples.length - 1, 1)) * width},${
                                                 height - (s[key] / 100) * height}` :
                                             null))
                                .filter(Boolean)
                                .join(' ');
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('class', 'chart');
    for (const key of ['cpu_pct', 'mem_pct']) {
        const line = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
        line.setAttribute('points', points(key));
        line.setAttribute('class', key === 'cpu_pct' ? 'cpu' : 'mem');
        svg.append(line);
    }
    return svg;
}

views.vitals = async () => {
    const reply = await api('GET', '/api/vitals/history');
    if (reply.ok === false) return [card('Vitals', failure(reply))];
    const samples = listOf(reply, 'samples');
    const latest = samples[samples.length - 1];
    return [
        card(
            'CPU and memory', samples.length ? chart(samples) : empty('No samples yet.'),
            el('p', {class: 'muted'},
               `CPU (blue) and memory (amber), percent; a sample every ${
                   reply.interval_secs ?? 30} s over ${duration(reply.span_secs ?? 0)}`)),
        card('Latest', latest ? show(latest) : empty('No samples yet.')),
    ];
};

views.monitors = async () => {
    const reply = await api('GET', '/api/monitors');
    const targets = listOf(reply, 'targets');
    const add = async () => {
        const port = draft('watch-port').trim();
        const result = await api('POST', '/api/monitors/add', {
            host: draft('watch-host'),
            port: /^\d+$/.test(port) ? Number(port) : port,
            path: draft('watch-path'),
            expect: draft('watch-expect'),
        });
        if (result.ok !== false)
            for (const key of ['watch-host', 'watch-port', 'watch-path', 'watch-expect'])
                drafts.delete(key);
        return settle(result, (r) => `watching ${r.target.host}:${r.target.port}`);
    };
    return [
        card(
            'Watches',
            reply.ok === false ?
                failure(reply) :
                targets.length === 0 ?
                empty('No targets watched.') :
                table(['target', 'up now', 'summary', 'changes', ''], targets.map((t) => {
                    const last = (t.series || [])[(t.series || []).length - 1];
                    return [
                        el('code', {}, `${t.host}:${t.port}${t.path || ''}`),
                        last ? show(last.ok) : '—',
                        show(t.summary),
                        String((t.transitions || []).length),
                        el('div', {},
                           row(actionButton(
                                   'probe:' + t.id, 'Probe',
                                   async () => settle(
                                       await api('POST', '/api/monitors/probe', {id: t.id}),
                                       (r) => (r.probe && r.probe.ok ? 'up' : 'down')),
                                   {class: 'secondary'}),
                               actionButton(
                                   'remove:' + t.id, 'Remove',
                                   async () => settle(
                                       await api('POST', '/api/monitors/remove', {id: t.id}),
                                       (r) => (r.removed ? 'removed' : 'was not watched')),
                                   {class: 'danger'})),
                           outcome('probe:' + t.id), outcome('remove:' + t.id)),
                    ];
                }))),
        card(
            'Add a watch',
            row(field('watch-host', {placeholder: 'host'}),
                field('watch-port', {placeholder: 'port', size: 6}),
                field('watch-path', {placeholder: '/path (optional)'}),
                field('watch-expect', {placeholder: 'expected text (optional)'}),
                actionButton('watch-add', 'Watch', add), outcome('watch-add'))),
    ];
};

// The settings the route knows, with the limits it applies.
const SETTINGS = [
    {
        key: 'buffer_mb',
        label: 'Terminal output buffer (MiB)',
        note: '1 to 64; 0 counts as 1, more than 64 as 64',
        min: 1,
        max: 64
    },
    {key: 'console_url', label: 'Management console URL', note: 'empty clears it', text: true},
    {key: 'memory_max_entries', label: 'Memory: most records', note: 'at least 1', min: 1},
    {key: 'memory_max_bytes_mb', label: 'Memory: most content (MiB)', note: 'at least 1', min: 1},
    {
        key: 'memory_retention_days',
        label: 'Memory: keep records (days)',
        note: 'empty or 0: no limit',
        min: 0,
        optional: true
    },
];

/**
 * The body of a settings change from the form: the fields that differ from `current`, or
 *  an error text for a value the route would ignore.
 */
function settingsChange(current) {
    const body = {};
    for (const s of SETTINGS) {
        const shown =
            current[s.key] === null || current[s.key] === undefined ? '' : String(current[s.key]);
        const typed = draft('set:' + s.key, shown).trim();
        if (typed === shown) continue;
        if (s.text) {
            body[s.key] = typed;
        } else if (typed === '' && s.optional) {
            body[s.key] = null;
        } else if (!/^\d+$/.test(typed)) {
            return {error: `${s.label}: a whole number, please`};
        } else {
            body[s.key] = Number(typed);
        }
    }
    return {body};
}

views.settings = async () => {
    const settings = await api('GET', '/api/settings');
    if (settings.ok === false) return [card('Settings', failure(settings))];
    const save = async () => {
        const change = settingsChange(settings);
        if (change.error) return {ok: false, text: change.error};
        if (Object.keys(change.body).length === 0) return {ok: true, text: 'nothing changed'};
        const reply = await api('PUT', '/api/settings', change.body);
        if (reply.ok !== false)
            for (const s of SETTINGS) drafts.delete('set:' + s.key);
        return settle(reply, (r) => {
            const clamped = Object.entries(change.body)
                                .filter(
                                    ([k, v]) => typeof v === 'number' && r[k] !== undefined &&
                                        r[k] !== v && !(k === 'memory_retention_days' && v === 0))
                                .map(([k]) => `${k} became ${r[k]}`);
            return clamped.length ? 'saved (' + clamped.join(', ') + ')' : 'saved';
        });
    };
    const raw = async () => {
        const text = draft('settings-raw').trim();
        if (!text) return {ok: false, text: 'type a JSON object first'};
        let body;
        try {
            body = JSON.parse(text);
        } catch (err) {
            return {ok: false, text: String(err)};
        }
        return settle(
            await api('PUT', '/api/settings', body), (r) => 'saved: ' + JSON.stringify(r));
    };
    const gateway = async () => {
        const reply = await api('POST', '/api/gateway/connect', {
            console_url: draft('gw-url'),
            reg_key: draft('gw-key'),
            tunnel: draft('gw-tunnel') === 'yes',
        });
        return settle(
            reply,
            (r) =>
                `${r.registered ? 'registered' : 'not registered'} — tunnel: ${r.tunnel ?? '?'}`);
    };
    const rawEditor =
        el('textarea', {
            name: 'settings-raw',
            placeholder: '{ "buffer_mb": 8 }',
            oninput: (e) => drafts.set('settings-raw', e.target.value)
        },
           draft('settings-raw'));
    return [
        card(
            'Settings',
            el('table', {class: 'form'},
               SETTINGS.map(
                   (s) =>
                       el('tr', {},
                          el('th', {},
                             el('label',
                                { for: 'set-' + s.key
                                },
                                s.label)),
                          el('td', {}, field('set:' + s.key, {
                                 id: 'set-' + s.key,
                                 type: s.text ? 'text' : 'number',
                                 min: s.min,
                                 max: s.max,
                                 size: s.text ? 40 : 8,
                                 value: settings[s.key] === null || settings[s.key] === undefined ?
                                     '' :
                                     String(settings[s.key]),
                             })),
                          el('td', {class: 'muted'}, s.note)))),
            row(actionButton('settings-save', 'Save', save), outcome('settings-save')), facts([
                [
                    'Memory in use',
                    `${settings.memory_entries ?? 0} records, ${settings.memory_bytes ?? 0} bytes`
                ],
                [
                    'Tunnel',
                    `${settings.tunnel_configured ? 'configured' : 'not configured'}, cloudflared ${
                        settings.tunnel_running ? 'running' : 'not running'}`
                ],
            ])),
        card(
            'Other settings (JSON)',
            el('p', {class: 'muted'}, 'Sent as it is to PUT /api/settings.'), rawEditor,
            row(actionButton('settings-raw', 'Send', raw), outcome('settings-raw'))),
        card(
            'Management console',
            row(field('gw-url', {placeholder: 'console URL'}),
                field('gw-key', {placeholder: 'registration key'}),
                choice('gw-tunnel', [['no', 'no tunnel'], ['yes', 'with tunnel']], {value: 'no'}),
                actionButton('gw-connect', 'Connect', gateway), outcome('gw-connect'))),
    ];
};

views.update = async () => {
    const update = await api('GET', '/api/update');
    return [card('Update', update.ok === false ? failure(update) : show(update))];
};

/** The Playwright server's state in words. */
function playwrightState(pw) {
    if (!pw) return 'unknown';
    if (pw.running && pw.external) return 'running, started outside the agent';
    if (pw.running) return `running on port ${pw.port}, started ${when(pw.started_at)}`;
    return pw.error ? `stopped (${pw.error})` : 'stopped';
}

views.plugins = async () => {
    const plugins = await api('GET', '/api/plugins/status');
    const act = (what) => async () => {
        const reply = await api('POST', '/api/plugins/playwright/' + what);
        return settle(
            reply, (r) => (r.status === 'already_running' ? 'already running' : r.status));
    };
    return [
        card(
            'Playwright',
            plugins.ok === false ?
                failure(plugins) :
                el('p', {}, 'Browser automation server: ',
                   el('strong', {'data-field': 'playwright'}, playwrightState(plugins.playwright))),
            row(actionButton('pw-start', 'Start', act('start')),
                actionButton('pw-stop', 'Stop', act('stop'), {class: 'secondary'})),
            row(outcome('pw-start'), outcome('pw-stop'))),
        plugins.boxed_versions !== undefined ?
            card('Bundled components', show(plugins.boxed_versions)) :
            null,
    ];
};

// The longest tool summary in the catalogue; the whole description is in the tool's form.
const SUMMARY_CHARS = 160;

/** The first sentence of a description, cut at SUMMARY_CHARS. */
function summary(description) {
    const text = (description || '').trim();
    const end = text.search(/[.!?](\s|$)/);
    const sentence = end >= 0 ? text.slice(0, end + 1) : text;
    return sentence.length > SUMMARY_CHARS ? sentence.slice(0, SUMMARY_CHARS - 1) + '…' : sentence;
}

// The widest text field of a tool form.
const FIELD_SIZE = 50;

/** The type a schema property takes, its null alternative left out. */
function schemaType(prop) {
    const type = Array.isArray(prop.type) ? prop.type.find((t) => t !== 'null') : prop.type;
    return type || (prop.enum ? 'string' : '');
}

/**
 * The form of one tool from its input schema: text, number and yes/no fields, and a JSON
 *  box for every other argument.
 */
function toolForm(t) {
    const schema = t.schema || {};
    const properties = Object.entries(schema.properties || {});
    const required = new Set(schema.required || []);
    const simple = properties.filter(
        ([, p]) => ['string', 'integer', 'number', 'boolean'].includes(schemaType(p)));
    const other = properties.filter(
        ([, p]) => !['string', 'integer', 'number', 'boolean'].includes(schemaType(p)));
    const key = (name) => `arg:${t.name}:${name}`;

    const args = () => {
        let out = {};
        const rawText = draft(key('*')).trim();
        if (rawText) {
            try {
                out = JSON.parse(rawText);
            } catch (err) {
                throw new Error('other arguments: ' + err.message);
            }
            if (!out || typeof out !== 'object' || Array.isArray(out))
                throw new Error('other arguments: a JSON object, please');
        }
        for (const [name, p] of simple) {
            const value = draft(key(name)).trim();
            if (value === '') continue;
            const type = schemaType(p);
            if (type === 'boolean')
                out[name] = value === 'true';
            else if (type === 'integer') {
                if (!/^-?\d+$/.test(value)) throw new Error(`${name}: a whole number, please`);
                out[name] = Number(value);
            } else if (type === 'number') {
                if (Number.isNaN(Number(value))) throw new Error(`${name}: a number, please`);
                out[name] = Number(value);
            } else
                out[name] = draft(key(name));
        }
        return out;
    };

    const rows = simple.map(([name, p]) => {
        const type = schemaType(p);
        const input = type === 'boolean' ?
            choice(key(name), [['', '—'], ['true', 'yes'], ['false', 'no']]) :
            p.enum ? choice(key(name), [['', '—'], ...p.enum.map((v) => [String(v), String(v)])]) :
                     field(key(name), {
                         type: type === 'string' ? 'text' : 'number',
                         size: type === 'string' ? FIELD_SIZE : 10
                     });
        return el(
            'tr', {},
            el('th', {}, el('code', {}, name),
               required.has(name) ? el('span', {class: 'bad', title: 'required'}, ' *') : null),
            el('td', {}, input), el('td', {class: 'muted'}, p.description || ''));
    });
    const rawNote = other.length ?
        'Other arguments as a JSON object: ' + other.map(([name]) => name).join(', ') :
        'Other arguments as a JSON object (optional)';
    const raw = el(
        'textarea',
        {name: key('*'), placeholder: '{ }', oninput: (e) => drafts.set(key('*'), e.target.value)},
        draft(key('*')));
    return el(
        'div', {'data-tool': t.name}, el('p', {}, t.description || ''),
        rows.length ? el('table', {class: 'form'}, rows) :
                      el('p', {class: 'muted'}, 'No simple arguments.'),
        el('p', {class: 'muted'}, rawNote), raw,
        row(actionButton(
            'call', 'Call ' + t.name, async () => settleTool(await tool(t.name, args())))),
        outcome('call'));
}

views.tools = async (arg) => {
    const spec = await api('GET', '/api/spec');
    if (spec.ok === false) return [card('Tools', failure(spec))];
    const plugins = listOf(spec, 'plugins');
    const tools = plugins.flatMap(
        (p) => (p.tools || []).map((t) => Object.assign({plugin: p.displayName || p.name}, t)));
    if (tools.length === 0) return [card('Tools', empty('No tools registered.'))];
    const chosen = tools.find((t) => t.name === arg) || tools[0];
    const picker = el(
        'select', {
            name: 'tool',
            onchange: (e) => (location.hash = '#/tools/' + encodeURIComponent(e.target.value))
        },
        plugins.map(
            (p) => el(
                'optgroup', {label: p.displayName || p.name},
                (p.tools || [])
                    .map(
                        (t) => el(
                            'option', {value: t.name, selected: t.name === chosen.name ? '' : null},
                            t.name)))));
    return [
        card('Call a tool', row(picker), toolForm(chosen)),
        card(
            'Catalogue',
            el('table', {'data-field': 'catalogue'},
               el('tr', {}, el('th', {}, 'plugin'), el('th', {}, 'tool'),
                  el('th', {}, 'description')),
               tools.map(
                   (t) =>
                       el('tr', {'data-tool-name': t.name}, el('td', {}, t.plugin),
                          el('td', {},
                             el('a', {href: '#/tools/' + encodeURIComponent(t.name)},
                                el('code', {}, t.name))),
                          el('td', {title: t.description || ''}, summary(t.description)))))),
    ];
};

views.evidence = async () => {
    const [shots, actions] =
        await Promise.all([api('GET', '/api/browser/pwshots'), api('GET', '/api/browser/actions')]);
    const names = listOf(shots, 'shots').map((s) => s.name);
    const gallery = el('div', {class: 'shots'});
    for (const name of names.slice(0, 24)) {
        const img = el('img', {alt: name, title: name});
        // Names go as they are: the route takes plain file names only.
        blobUrl('/api/browser/pwshot?name=' + name)
            .then((url) => (img.src = url))
            .catch(() => img.replaceWith(el('span', {class: 'bad'}, name)));
        gallery.append(img);
    }
    const list = listOf(actions, 'actions');
    return [
        card(
            'Screenshots',
            shots.ok === false ? failure(shots) :
                names.length   ? gallery :
                                 empty('No screenshots.')),
        card(
            'Browser actions',
            actions.ok === false ? failure(actions) :
                list.length      ? show(list) :
                                   empty('No browser actions.')),
    ];
};

// The timeline cursor: entries at the cursor's own millisecond already shown are dropped.
let timelineCursor = 0;
let timelineSeen = new Set();
let timelineRows = [];

views.timeline = async () => {
    const reply = await api('GET', '/api/operation?since_ms=' + timelineCursor);
    const entries = listOf(reply, 'events');
    for (const entry of entries) {
        const key = JSON.stringify(entry);
        const ts = entry.ts_ms ?? 0;
        if (ts === timelineCursor && timelineSeen.has(key)) continue;
        if (ts > timelineCursor) {
            timelineCursor = ts;
            timelineSeen = new Set();
        }
        timelineSeen.add(key);
        timelineRows.push(entry);
    }
    timelineRows = timelineRows.slice(-500);
    const runs = listOf(reply, 'runs');
    return [
        card(
            'Timeline',
            reply.ok === false      ? failure(reply) :
                timelineRows.length ? show(timelineRows.slice().reverse()) :
                                      empty('Nothing happened yet.')),
        card('Runs', runs.length ? show(runs.slice().reverse()) : empty('No runs recorded.')),
    ];
};

// ---- shell -------------------------------------------------------------------------------

const root = document.getElementById('root');
const nav = el('nav', {}, el('h1', {}, 'Tarnwick Agent'));
const links = {};
for (const [name, title] of VIEWS) {
    links[name] = el('a', {href: '#/' + name}, title);
    nav.append(links[name]);
}
const liveEvents = el('div', {class: 'live off'}, 'events');
const liveNotices = el('div', {class: 'live off'}, 'notices');
nav.append(liveEvents, liveNotices);
const main = el('main', {});
root.append(nav, main);

function route() {
    const [, name, ...rest] = (location.hash || '#/status').split('/');
    return {name: views[name] ? name : 'status', arg: decodeURIComponent(rest.join('/'))};
}

let drawing = 0;

async function render() {
    const {name, arg} = route();
    const ticket = ++drawing;
    for (const [key, link] of Object.entries(links)) {
        link.classList.toggle('active', key === name || (name === 'session' && key === 'sessions'));
    }
    let parts;
    try {
        parts = await views[name](arg);
    } catch (e) {
        parts = [card(name, el('p', {class: 'bad', 'data-error': ''}, String(e)))];
    }
    if (ticket !== drawing) return;
    // A redraw keeps the keyboard in the field the operator was typing in.
    const focused = document.activeElement && main.contains(document.activeElement) ?
        document.activeElement.name :
        '';
    main.replaceChildren(el('div', {'data-view': name}, parts));
    if (focused) {
        const again = main.querySelector(`[name="${CSS.escape(focused)}"]`);
        if (again && !again.disabled) again.focus();
    }
}

// A new view starts without the outcomes and drafts of the one before.
let shownRoute = location.hash;
window.addEventListener('hashchange', () => {
    if (location.hash !== shownRoute) {
        outcomes.clear();
        drafts.clear();
        shownRoute = location.hash;
    }
    render();
});
render();

follow(
    '/api/events/term',
    (value) => {
        if (value.lagged === true) return render();
        const concerned = NOTIFIED[value.ev];
        if (concerned && concerned.includes(route().name)) render();
    },
    () => {},
    (on) => (liveNotices.className = 'live ' + (on ? 'on' : 'off')),
);

followEvents(
    () => {
        if (route().name === 'session' && sessionTerm) sessionTerm.poll();
    },
    () => render(),
    (on) => (liveEvents.className = 'live ' + (on ? 'on' : 'off')),
);
