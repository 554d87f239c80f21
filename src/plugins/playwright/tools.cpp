// The playwright plugin's tool definitions, the browser info handler and the plugin's stop.
#include "plugins/playwright/tools.h"

#include "platform/file.h"
#include "plugins/mcp_client/browser_child.h"
#include "plugins/playwright/scripts.h"

namespace tarnwick {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view PW_INFO_DESCRIPTION =
    "Info about the BUNDLED Playwright runtime on this device (no install needed — AI agents "
    "must reuse it instead of installing their own): returns pw_dir, playwright-core version, "
    "node.exe path, chromium availability, screenshot output dir, and a ready-to-use script "
    "template. Combined with browser_run_script this is the canonical way to drive this "
    "device's browser.";

constexpr std::string_view RUN_SCRIPT_DESCRIPTION =
    "Run a self-contained Node/Playwright script with the device's BUNDLED node + playwright-core "
    "(never install your own). Scripts run with TARNWICK_BROWSER_HELPER set (acquireBrowser(): "
    "attaches to the visible embedded view when present so actions show live, else private "
    "headless) — prefer it over launching your own browser; headless only for batch jobs that "
    "must not disturb the watched screen. Concurrency: calls run as independent processes with "
    "NO runner lock — headless runs are fully parallel, but attached runs SHARE the single "
    "visible tab (one view shows one page; parallel visible drivers interleave, so keep "
    "interactive work serial). Screenshot namespacing: pass shots as \"<TARNWICK_RUN_ID>-*.png\" "
    "(env, unique per call) for exact attribution under concurrency; the returned list is "
    "otherwise a best-effort before/after diff. Params: script (JS source, CommonJS; follow the "
    "browser_pw_info template), timeout_secs (default 120, max 600). Screenshots saved to the "
    "pwout dir are listed in the result. Returns exit_code, stdout, stderr (each capped), "
    "screenshots, timed_out.";

constexpr std::string_view USAGE =
    "Write a standalone Node script (CommonJS) that requires TARNWICK_BROWSER_HELPER and drives "
    "acquireBrowser() — it attaches to the visible embedded view when present (actions show live "
    "in the desktop Browser panel) and falls back to a private headless chromium otherwise. "
    "Screenshot to the output dir, hand the SCRIPT SOURCE to browser_run_script — it executes "
    "with bundled node and returns stdout/stderr/exit code plus the screenshot list.";

// The example device page of the template and of the TARNWICK_PW_URL note.
constexpr std::string_view EXAMPLE_URL = "http://192.168.1.1/";
/// Largest package.json read for a version.
constexpr std::uint64_t PACKAGE_JSON_MAX_BYTES = 1 << 20;

std::string script_template() {
    const std::string lines[] = {
        "const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);",
        "const path = require('path');",
        "const OUT = process.env.TARNWICK_PW_OUT;",
        "const BASE = process.env.TARNWICK_PW_URL || '" + std::string(EXAMPLE_URL) + "';",
        "(async () => {",
        "  const { page, attached, close } = await acquireBrowser();",
        "  console.log('ATTACHED=' + attached);",
        "  await page.goto(BASE, { waitUntil: 'domcontentloaded', timeout: 30000 });",
        "  console.log('TITLE:', await page.title());",
        "  console.log('URL:', page.url());",
        "  console.log('TEXT:', (await page.evaluate(() => (document.body ? "
        "document.body.innerText "
        ": ''))).slice(0, 500).replace(/\\s+/g, ' '));",
        "  await page.screenshot({ path: path.join(OUT, 'shot.png') });",
        "  await close();",
        "})().catch((e) => { console.error('FATAL', e); process.exit(1); });",
    };
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::string playwright_core_version(const fs::path& pw) {
    const fs::path core = pw / "node_modules" / "playwright-core";
    std::error_code error;
    if (!fs::is_directory(core, error)) return "";
    const auto text = platform::read_regular_file(core / "package.json", PACKAGE_JSON_MAX_BYTES);
    if (!text) return "?";
    const json parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return "?";
    const auto version = parsed.find("version");
    if (version == parsed.end() || !version->is_string()) return "?";
    return version->get<std::string>();
}

json described(std::string_view type, std::string_view description) {
    return json{{"description", description}, {"type", type}};
}

boost::asio::awaitable<ToolOutcome> run_script_tool(ScriptFolders folders, json arguments,
                                                    CancellationToken cancel) {
    co_return co_await browser_run_script(std::move(folders), std::move(arguments),
                                          std::move(cancel));
}

}  // namespace

json browser_pw_info(const fs::path& components, const fs::path& evidence) {
    const fs::path pw = playwright_dir(components);
    std::error_code error;
    json env_vars = json::object();
    env_vars["TARNWICK_PW_DIR"] = pw.string();
    env_vars["TARNWICK_PW_OUT"] = evidence.string();
    env_vars["TARNWICK_CDP_ENDPOINT"] = "(desktop CDP when up, else empty — the helper reads it)";
    env_vars["TARNWICK_BROWSER_HELPER"] = "(absolute path of the acquireBrowser() helper module)";
    env_vars["TARNWICK_RUN_ID"] =
        "(unique per call — prefix screenshot names with it for exact attribution under "
        "concurrency)";
    env_vars["TARNWICK_PW_URL"] = "(set by AI — any URL, e.g. " + std::string(EXAMPLE_URL) + ")";

    json reply = json::object();
    reply["chromium_bundled"] = fs::exists(pw / "chromium", error);
    reply["env_vars"] = std::move(env_vars);
    reply["node_exe"] = playwright_node_path(pw).string();
    reply["playwright_core_version"] = playwright_core_version(pw);
    reply["pw_dir"] = pw.string();
    reply["screenshot_output_dir"] = evidence.string();
    reply["script_template"] = script_template();
    reply["usage"] = USAGE;
    return reply;
}

std::vector<ToolRoute> playwright_tool_router(std::shared_ptr<PlaywrightManager> manager) {
    const PlaywrightFolders folders = manager ? manager->folders() : PlaywrightFolders{};
    std::vector<ToolRoute> routes;
    routes.push_back(ToolRoute{
        .name = "browser_pw_info",
        .description = std::string(PW_INFO_DESCRIPTION),
        .input_schema = json{{"properties", json::object()}, {"type", "object"}},
        .handler = [folders](json, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
            co_return browser_pw_info(folders.components, folders.evidence);
        },
    });
    json properties = json::object();
    properties["run_id"] = described(
        "string",
        "Optional: the id returned by run_begin, naming the execution this browser action "
        "belongs to. One run spans browser actions AND terminal commands, so this is what lets "
        "an operator see a coherent piece of work instead of the day's traffic. This is NOT "
        "TARNWICK_RUN_ID (the per-call env stem used for screenshot namespacing) — pass back "
        "the id run_begin gave you.");
    properties["script"] = described(
        "string",
        "JavaScript source (CommonJS). Follow the browser_pw_info template "
        "(TARNWICK_BROWSER_HELPER acquireBrowser) so actions show live when a view is watched.");
    properties["timeout_secs"] =
        described("integer", "Execution timeout in seconds (default 120, max 600).");
    routes.push_back(ToolRoute{
        .name = "browser_run_script",
        .description = std::string(RUN_SCRIPT_DESCRIPTION),
        .input_schema = json{{"properties", std::move(properties)},
                             {"required", json::array({"script"})},
                             {"type", "object"}},
        .handler =
            [folders](json arguments, CancellationToken cancel) {
                return run_script_tool(
                    ScriptFolders{folders.components, folders.evidence, folders.temp},
                    std::move(arguments), std::move(cancel));
            },
    });
    return routes;
}

boost::asio::awaitable<void> PlaywrightPlugin::stop(
    std::chrono::steady_clock::time_point deadline) {
    // 9229 is the last thing the agent lets go: the gate answers that the agent is stopping
    // and its listeners stay until the process ends.
    (void)deadline;
    manager_->hold_gate_until_exit();
    co_return;
}

}  // namespace tarnwick
