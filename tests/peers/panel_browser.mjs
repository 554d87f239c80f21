// Drives the panel in headless Chromium against a running agent and prints one JSON line with
// what the page showed.
//
// Usage: node panel_browser.mjs <agent base URL> <screenshot folder> [scenario] [session id]
//   load (default)  first-load figures, what every view shows, and /desktop/
//   console         with an open session: a tool called from the Tools view, a Playwright start
//                   that fails, a typed command, take over and hand back, a goal, the logs, a
//                   setting
//   approval        with a command of the session waiting for the operator: approve and grant
//                   its word, then revoke the word
import {chromium} from 'playwright-core';

const [base, shots, scenario = 'load', sessionId] = process.argv.slice(2);
const VIEWS = [
    'status', 'sessions', 'logs', 'boots', 'vitals', 'monitors', 'settings', 'update', 'plugins',
    'tools', 'evidence', 'timeline'
];
// Generous: the machine may be heavily loaded.
const WAIT_MS = 30000;

const text = (page, selector) => page.textContent(selector, {timeout: WAIT_MS});

/** The outcome an action shows beside itself once it ended: {outcome, text}. */
async function outcomeOf(page, key) {
    const selector = `[data-for="${key}"] [data-outcome]`;
    await page.waitForSelector(selector, {timeout: WAIT_MS});
    return {
        outcome: await page.getAttribute(selector, 'data-outcome'),
        text: await text(page, selector),
    };
}

async function load(browser, report) {
    const page = await browser.newPage();
    // Bytes on the wire (headers and encoded bodies) of every finished request; the event
    // streams never finish and carry no page weight.
    const sizes = [];
    page.on(
        'requestfinished',
        (request) => sizes.push(
            request.sizes().then((s) => s.responseBodySize + s.responseHeadersSize, () => 0)));
    // The moment the status card is in the page, by the page's own clock from navigation start.
    await page.addInitScript(() => {
        const seen = new MutationObserver(() => {
            if (document.querySelector('[data-view="status"] [data-field="version"]')) {
                window.__statusShownMs = performance.now();
                seen.disconnect();
            }
        });
        seen.observe(document, {childList: true, subtree: true});
    });
    const started = Date.now();
    await page.goto(base + '/panel/');
    await page.waitForSelector('[data-view="status"] [data-field="version"]', {timeout: WAIT_MS});
    report.first_load_wall_ms = Date.now() - started;
    report.first_load_ms = Math.round(await page.evaluate(() => window.__statusShownMs));
    report.version = await text(page, '[data-field="version"]');
    report.token_in_page = await page.evaluate(() => typeof window.__PANEL_TOKEN__ === 'string');
    await page.waitForLoadState('load');
    report.first_load_bytes = (await Promise.all(sizes)).reduce((sum, n) => sum + n, 0);

    report.views = {};
    for (const view of VIEWS) {
        await page.goto(base + '/panel/#/' + view);
        await page.waitForSelector(`[data-view="${view}"]`, {timeout: WAIT_MS});
        report.views[view] = {
            failed: await page.locator(`[data-view="${view}"] [data-error]`).count(),
            text: (await text(page, `[data-view="${view}"]`)).slice(0, 300),
        };
        await page.screenshot({path: `${shots}/${view}.png`, fullPage: true});
    }

    const desktop = await browser.newPage();
    await desktop.goto(base + '/desktop/');
    await desktop.waitForSelector(
        '[data-view="status"] [data-field="version"]', {timeout: WAIT_MS});
    report.desktop = true;
}

async function operatorConsole(browser, report) {
    const page = await browser.newPage();

    // A tool from the catalogue, called with its form.
    await page.goto(base + '/panel/#/tools/terminal_list');
    await page.waitForSelector('[data-tool="terminal_list"]', {timeout: WAIT_MS});
    report.tools = {
        listed:
            await page.locator('[data-field="catalogue"] [data-tool-name="terminal_list"]').count(),
        catalogue: await page.locator('[data-field="catalogue"] [data-tool-name]').count(),
    };
    await page.click('[data-action="call"]');
    Object.assign(report.tools, await outcomeOf(page, 'call'));
    report.tools.result = JSON.parse(await text(page, '[data-field="call-result"]'));
    await page.screenshot({path: `${shots}/tools-call.png`, fullPage: true});

    // A Playwright start, held back at the network until the page showed that it runs.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/api/plugins/playwright/start', async (route) => {
        await held;
        await route.continue();
    });
    await page.goto(base + '/panel/#/plugins');
    await page.waitForSelector('[data-action="pw-start"]', {timeout: WAIT_MS});
    await page.click('[data-action="pw-start"]');
    await page.waitForSelector('[data-outcome="busy"][data-for="pw-start"]', {timeout: WAIT_MS});
    report.playwright = {busy_disabled: await page.isDisabled('[data-action="pw-start"]')};
    release();
    Object.assign(report.playwright, await outcomeOf(page, 'pw-start'));
    report.playwright.enabled_after = !(await page.isDisabled('[data-action="pw-start"]'));
    await page.screenshot({path: `${shots}/playwright-start.png`, fullPage: true});

    // A typed command runs and its output shows.
    const session = base + '/panel/#/session/' + encodeURIComponent(sessionId);
    await page.goto(session);
    await page.waitForSelector('[data-view="session"] .xterm', {timeout: WAIT_MS});
    await page.fill('input[name="command"]', 'echo panel-$((6*7))');
    await page.click('[data-action="run"]');
    await page.waitForFunction(
        () => (document.querySelector('.xterm-rows')?.textContent || '').includes('panel-42'), null,
        {timeout: WAIT_MS});
    report.command_output = true;

    // Take over, then hand back.
    report.takeover = {enabled_before: !(await page.isDisabled('input[name="command"]'))};
    await page.click('[data-action="holder"]');
    await page.waitForSelector('[data-field="held-note"]', {timeout: WAIT_MS});
    Object.assign(report.takeover, {
        command_disabled: await page.isDisabled('input[name="command"]'),
        run_disabled: await page.isDisabled('[data-action="run"]'),
        note: await text(page, '[data-field="held-note"]'),
        button: await text(page, '[data-action="holder"]'),
        // What the note says holds: the AI's road is refused meanwhile.
        ai_refused: await page.evaluate(
            async (id) => {
                const response = await fetch('/api/tools/terminal_execute', {
                    method: 'POST',
                    headers: {
                        Authorization: 'Bearer ' + window.__PANEL_TOKEN__,
                        'Content-Type': 'application/json'
                    },
                    body: JSON.stringify({session_id: id, command: 'echo refused'}),
                });
                return (await response.json()).code;
            },
            sessionId),
    });
    await page.screenshot({path: `${shots}/session-held.png`, fullPage: true});
    await page.click('[data-action="holder"]');
    await page.waitForSelector('[data-field="held-note"]', {state: 'detached', timeout: WAIT_MS});
    report.takeover.enabled_after = !(await page.isDisabled('input[name="command"]'));
    report.takeover.button_after = await text(page, '[data-action="holder"]');

    // A goal set from the page shows in the session's records.
    await page.fill('input[name="goal"]', 'check the disk space');
    await page.click('[data-action="goal-set"]');
    report.goal = await outcomeOf(page, 'goal-set');
    await page.waitForFunction(
        () => [...document.querySelectorAll('[data-field="records"] tr')].some(
            (tr) => tr.cells[1]?.textContent === 'goal' &&
                tr.cells[2]?.textContent.includes('check the disk space')),
        null, {timeout: WAIT_MS});
    report.goal.in_records = true;
    await page.screenshot({path: `${shots}/session.png`, fullPage: true});

    // The logs as lines.
    await page.goto(base + '/panel/#/logs');
    await page.waitForSelector('[data-log="startup.log"] .line', {timeout: WAIT_MS});
    report.logs = {
        startup_lines: await page.locator('[data-log="startup.log"] .line').count(),
        startup_first: await text(page, '[data-log="startup.log"] .line:first-child'),
        // A line break written as the two characters of an escape would show the raw reply.
        escaped_breaks:
            await page.$eval('[data-log="startup.log"]', (box) => box.textContent.includes('\\n')),
    };
    await page.screenshot({path: `${shots}/logs.png`, fullPage: true});

    // A setting changed with the form, past the limit the agent applies.
    await page.goto(base + '/panel/#/settings');
    await page.waitForSelector('input[name="set:buffer_mb"]', {timeout: WAIT_MS});
    await page.fill('input[name="set:buffer_mb"]', '500');
    await page.click('[data-action="settings-save"]');
    report.settings = await outcomeOf(page, 'settings-save');
    report.settings.buffer_mb = await page.inputValue('input[name="set:buffer_mb"]');
}

async function approval(browser, report) {
    const page = await browser.newPage();
    await page.goto(base + '/panel/#/session/' + encodeURIComponent(sessionId));
    await page.waitForSelector('[data-action="approve-grant"]', {timeout: WAIT_MS});
    report.approval = {label: await text(page, '[data-action="approve-grant"]')};
    await page.click('[data-action="approve-grant"]');
    Object.assign(report.approval, await outcomeOf(page, 'approve-grant'));
    await page.waitForSelector('[data-grant]', {timeout: WAIT_MS});
    const words = () =>
        page.$$eval('[data-grant]', (items) => items.map((item) => item.dataset.grant));
    report.approval.grants = await words();
    await page.screenshot({path: `${shots}/approval-granted.png`, fullPage: true});
    await page.click('[data-action="revoke:echo"]');
    await page.waitForSelector('[data-grant]', {state: 'detached', timeout: WAIT_MS});
    report.approval.revoked = await outcomeOf(page, 'revoke:echo');
    report.approval.grants_after = await words();
}

const SCENARIOS = {
    load,
    console: operatorConsole,
    approval
};
const report = {scenario};
const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
        '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--no-first-run', '--disable-sync'
    ],
});
try {
    if (!SCENARIOS[scenario]) throw new Error('unknown scenario ' + scenario);
    await SCENARIOS[scenario](browser, report);
} catch (e) {
    report.error = String(e && e.message ? e.message : e);
} finally {
    await browser.close();
}
console.log(JSON.stringify(report));
