// Drives the panel in headless Chromium against a running agent and prints one JSON line:
// the first-load figures, which views drew data, whether a typed command's output showed, and
// whether a pending approval could be approved from the page.
//
// Usage: node panel_browser.mjs <agent base URL> <screenshot folder> [session id] [approval]
// With "approval", the session is expected to have a command waiting for the operator.
import { chromium } from "playwright-core";

const [base, shots, sessionId, approval] = process.argv.slice(2);
const VIEWS = ["status", "sessions", "logs", "boots", "vitals", "monitors", "settings", "update",
  "plugins", "tools", "evidence", "timeline"];
const report = { views: {} };

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--no-first-run", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  let bytes = 0;
  page.on("response", async (response) => {
    try {
      bytes += (await response.body()).length;
    } catch {
      // Streams never end; they carry no page weight.
    }
  });

  const started = Date.now();
  await page.goto(base + "/panel/");
  await page.waitForSelector('[data-view="status"] [data-field="version"]', { timeout: 10000 });
  report.first_load_ms = Date.now() - started;
  report.version = await page.textContent('[data-field="version"]');
  report.token_in_page = await page.evaluate(() => typeof window.__PANEL_TOKEN__ === "string");
  await page.waitForTimeout(200);
  report.first_load_bytes = bytes;

  for (const view of VIEWS) {
    await page.goto(base + "/panel/#/" + view);
    await page.waitForSelector(`[data-view="${view}"]`, { timeout: 10000 });
    report.views[view] = {
      failed: await page.locator(`[data-view="${view}"] [data-error]`).count(),
      text: (await page.textContent(`[data-view="${view}"]`)).slice(0, 200),
    };
    await page.screenshot({ path: `${shots}/${view}.png` });
  }

  if (sessionId) {
    await page.goto(base + "/panel/#/session/" + encodeURIComponent(sessionId));
    await page.waitForSelector('[data-view="session"] .xterm', { timeout: 10000 });
    if (approval) {
      await page.waitForSelector('[data-action="approve"]', { timeout: 10000 });
      await page.click('[data-action="approve"]');
      report.approved = true;
    } else {
      await page.fill('[data-view="session"] input[name="command"]', "echo panel-$((6*7))");
      await page.click('[data-view="session"] button[type="submit"]');
      await page.waitForFunction(
        () => (document.querySelector(".xterm-rows")?.textContent || "").includes("panel-42"),
        null, { timeout: 10000 });
      report.command_output = true;
    }
    await page.screenshot({ path: `${shots}/session.png` });
  }

  const desktop = await browser.newPage();
  await desktop.goto(base + "/desktop/");
  await desktop.waitForSelector('[data-view="status"] [data-field="version"]', { timeout: 10000 });
  report.desktop = true;
} catch (e) {
  report.error = String(e && e.message ? e.message : e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
