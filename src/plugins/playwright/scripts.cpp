// The browser script tool, the process run under its time limit, and the helper module.
#include "plugins/playwright/scripts.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "async/cancellation_asio.h"
#include "doors/helper_temp.h"
#include "doors/helper_temp_watch.h"
#include "files/filelog.h"
#include "files/operation.h"
#include "files/paths.h"
#include "files/text_file.h"
#include "platform/agent_process.h"
#include "platform/file.h"
#include "plugins/mcp_client/browser_child.h"
#include "plugins/playwright/node_confinement.h"
#include "plugins/playwright/stream_drain.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Raw bytes kept of each stream: a few more than the result keeps, so that a longer stream is
// known to be longer whatever its decoding does.
constexpr std::size_t STREAM_KEPT_BYTES = SCRIPT_STREAM_MAX_BYTES + 8;
// How long a finished script's streams are waited for when processes it left behind still hold
// them open.
constexpr std::chrono::seconds STREAM_END_WAIT{2};
// How long a kill waits for the exit.
constexpr std::chrono::seconds KILL_WAIT{2};

std::atomic<std::uint64_t> g_script_counter{0};

constexpr std::string_view HELPER_SOURCE = R"js('use strict';
// Gives a browser script a page to drive: the visible embedded browser view at the DevTools
// endpoint the agent passed in TARNWICK_CDP_ENDPOINT (the operator then watches the actions
// live), else a private headless Chromium; without an endpoint it never looks for a view.
// Scripts load it from the path in TARNWICK_BROWSER_HELPER.
const path = require('path');

function coreOf() {
  const base = path.join(process.env.TARNWICK_PW_DIR || '', 'node_modules');
  for (const name of ['playwright-core', 'playwright']) {
    try {
      return require(path.join(base, name));
    } catch (e) {
      // try the next package
    }
  }
  throw new Error('bundled playwright not found under TARNWICK_PW_DIR');
}

// The endpoint of the agent's relay to the view, as the agent passed it; none when it passed
// none (no view of the device's owner when the script started). The relay passes a connection
// on only while the view is the owner's; one it refuses leads to a private browser.
function cdpEndpoint() {
  const endpoint = process.env.TARNWICK_CDP_ENDPOINT;
  return endpoint ? endpoint : null;
}

async function closeQuietly(browser) {
  try {
    await browser.close();
  } catch (e) {
    // already gone
  }
}

// The view's page to drive (the first that is not the desktop's own), or none when the view
// cannot be reached or shows no such page.
async function viewPage(chromium, endpoint) {
  let browser;
  try {
    browser = await chromium.connectOverCDP(endpoint, { timeout: 10000 });
  } catch (e) {
    return null;
  }
  try {
    for (const context of browser.contexts()) {
      for (const candidate of context.pages()) {
        let url;
        try {
          url = candidate.url();
        } catch (e) {
          continue;
        }
        if (url && !url.includes('/desktop/')) return { browser, page: candidate };
      }
    }
  } catch (e) {
    // the view went away meanwhile
  }
  await closeQuietly(browser);
  return null;
}

async function acquireBrowser(opts) {
  opts = opts || {};
  const { chromium } = coreOf();
  const endpoint = cdpEndpoint();
  const view = endpoint ? await viewPage(chromium, endpoint) : null;
  if (view) {
    // Closing a DevTools connection ends only this script's connection; the view stays.
    const { browser, page } = view;
    return { browser, page, attached: true, close: () => closeQuietly(browser) };
  }
  const browser = await chromium.launch({ headless: true });
  // Certificate errors are ignored only in this private browser: devices often serve
  // self-signed certificates.
  const page = await browser.newPage({
    viewport: opts.viewport || { width: 1280, height: 800 },
    ignoreHTTPSErrors: true,
  });
  return { browser, page, attached: false, close: () => closeQuietly(browser) };
}

module.exports = { acquireBrowser };
)js";

std::set<std::string> png_names(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".png")) names.insert(std::move(name));
    }
    return names;
}

// The browser scripts in progress, so that each run learns whether another one ran at some
// moment of it.
class RunningScripts {
  public:
    // One run, from before its first look at the evidence folder to after its last.
    class Presence {
      public:
        explicit Presence(RunningScripts& runs) : runs_(runs) {
            std::lock_guard lock(runs_.mutex_);
            for (Presence* other : runs_.running_) other->overlapped_ = true;
            overlapped_ = !runs_.running_.empty();
            runs_.running_.push_back(this);
        }
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;
        ~Presence() {
            std::lock_guard lock(runs_.mutex_);
            std::erase(runs_.running_, this);
        }

        bool overlapped() const {
            std::lock_guard lock(runs_.mutex_);
            return overlapped_;
        }

      private:
        RunningScripts& runs_;
        bool overlapped_ = false;  // under the runs' mutex
    };

  private:
    std::mutex mutex_;
    std::vector<Presence*> running_;
};

RunningScripts g_running_scripts;

// Whether a file name begins with a run's stem. A stem ends in the run's counter: "…_1" does
// not name "…_10-shot.png".
bool named_by_run(std::string_view name, std::string_view stem) {
    return name.starts_with(stem) &&
           (name.size() == stem.size() || name[stem.size()] < '0' || name[stem.size()] > '9');
}

std::vector<std::string> new_png_names(const fs::path& folder,
                                       const std::set<std::string>& before) {
    std::vector<std::string> added;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".png") && !before.contains(name)) added.push_back(std::move(name));
    }
    return added;
}

std::uint64_t script_timeout_secs(const json& arguments) {
    const auto it = arguments.find("timeout_secs");
    if (it == arguments.end() || !it->is_number_unsigned()) return SCRIPT_TIMEOUT_DEFAULT_SECS;
    return std::min(it->get<std::uint64_t>(), SCRIPT_TIMEOUT_MAX_SECS);
}

json clean_run_id(const json& arguments) {
    const auto it = arguments.find("run_id");
    if (it == arguments.end() || !it->is_string()) return nullptr;
    const std::string_view trimmed = trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) return nullptr;
    return clip_utf8(trimmed, PLAN_STEP_MAX_BYTES);
}

struct ScriptRun {
    enum class Kind { Finished, TimedOut, Failed, Cancelled } kind = Kind::Failed;
    std::int32_t exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

enum class Waited { Ended, TimedOut, Cancelled, Failed };

// Waits on the runtime for the node process to end, its time limit or the call's
// cancellation, whichever comes first.
boost::asio::awaitable<Waited> wait_for_script(platform::AsyncChild& child,
                                               std::chrono::steady_clock::time_point deadline,
                                               CancellationToken cancel, ScriptRun& run) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        auto first = co_await (child.wait_for(left) || wait_cancelled(cancel));
        if (first.index() == 1) co_return Waited::Cancelled;
        auto& status = std::get<0>(first);
        if (!status) {
            run.stderr_text = fmt::format("spawn failed: {}", status.error().message);
            co_return Waited::Failed;
        }
        if (*status) {
            run.exit_code = static_cast<std::int32_t>(**status);
            co_return Waited::Ended;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return Waited::TimedOut;
    }
}

// Runs the node process to its end, its time limit or the call's cancellation; the latter two
// end the whole process tree, detached descendants included. Holds no thread while it waits.
boost::asio::awaitable<ScriptRun> run_script_process(const platform::SpawnOptions& options,
                                                     std::chrono::seconds limit,
                                                     CancellationToken cancel) {
    ScriptRun run;
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto spawned = co_await run_blocking(
        [&options, &executor] { return platform::AsyncChild::spawn(executor, options); });
    if (!spawned) {
        run.stderr_text = fmt::format("spawn failed: {}", spawned.error().message);
        co_return run;
    }
    platform::AsyncChild child = std::move(*spawned);
    // Until the script has ended: an abandoned call, a time-out or a failed wait take the tree.
    child.set_end_tree_on_drop(true);
    const auto out = StreamDrain::start(executor, child.take_stdout(), STREAM_KEPT_BYTES,
                                        StreamDrain::Keep::First);
    const auto err = StreamDrain::start(executor, child.take_stderr(), STREAM_KEPT_BYTES,
                                        StreamDrain::Keep::First);
    // A script whose temporary folder is lost while it runs is ended, not run again: what it
    // did so far is not done twice.
    const CancellationToken ended = cancel.child();
    const HelperTempWatch temp_watch =
        helper_temp_watcher().watch(executor, helper_temp_given(options).value_or(fs::path()),
                                    {.stop = [ended](const std::string&) { ended.cancel(); }});
    const Waited waited = co_await wait_for_script(child, deadline, ended, run);
    if (waited == Waited::Cancelled && !cancel.is_cancelled()) {
        child.end_tree(true);
        (void)co_await child.wait_for(KILL_WAIT);
        run.stderr_text = fmt::format(
            "script ended: its temporary folder {} was lost while it ran ({}); run it again to "
            "give it a new one",
            temp_watch.folder().string(), temp_watch.lost().value_or("gone"));
        co_return run;
    }
    if (waited == Waited::Cancelled) run.kind = ScriptRun::Kind::Cancelled;
    if (waited == Waited::Cancelled || waited == Waited::Failed) co_return run;
    if (waited == Waited::TimedOut) {
        child.end_tree(true);
        (void)co_await child.wait_for(KILL_WAIT);
        run.kind = ScriptRun::Kind::TimedOut;
        run.stderr_text = fmt::format("timed out after {}s", limit.count());
        co_return run;
    }
    // What the script left running runs on; its hold on the pipes is waited for a moment only.
    child.set_end_tree_on_drop(false);
    run.kind = ScriptRun::Kind::Finished;
    const auto streams_until = std::chrono::steady_clock::now() + STREAM_END_WAIT;
    run.stdout_text =
        utf8_lossy(co_await out.wait_and_read(streams_until - std::chrono::steady_clock::now()));
    run.stderr_text =
        utf8_lossy(co_await err.wait_and_read(streams_until - std::chrono::steady_clock::now()));
    co_return run;
}

// Creates or replaces the regular file `file` with `bytes`; the text of a failure.
std::optional<std::string> write_bytes(const fs::path& file, std::string_view bytes) {
    auto written = platform::write_regular_file(file, bytes);
    if (written) return std::nullopt;
    return written.error().message;
}

json refusal(std::string text) {
    return json{{"error", std::move(text)}};
}

}  // namespace

std::string_view browser_helper_source() {
    return HELPER_SOURCE;
}

void ensure_browser_helper(const fs::path& evidence) {
    const fs::path file = evidence / BROWSER_HELPER_FILE;
    if (auto current = platform::read_regular_file(file); current && *current == HELPER_SOURCE)
        return;
    (void)write_bytes(file, HELPER_SOURCE);
}

std::vector<std::string> screenshots_of_run(std::vector<std::string> added, std::string_view stem,
                                            bool overlapped) {
    if (overlapped)
        std::erase_if(added, [&](const std::string& name) { return !named_by_run(name, stem); });
    return added;
}

std::string utf8_tail(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t start = text.size() - max_bytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return std::string(text.substr(start));
}

std::string cap_stream(std::string_view text) {
    if (text.size() <= SCRIPT_STREAM_MAX_BYTES) return std::string(text);
    return fmt::format("{}…[truncated]", clip_utf8(text, SCRIPT_STREAM_MAX_BYTES));
}

std::string script_summary(std::string_view script) {
    std::string line(script);
    std::replace(line.begin(), line.end(), '\n', ' ');
    const std::string_view trimmed = trim_unicode(line);
    if (trimmed.size() <= SCRIPT_RECORD_MAX_BYTES) return std::string(trimmed);
    return clip_utf8(trimmed, SCRIPT_RECORD_MAX_BYTES) + "…";
}

boost::asio::awaitable<json> browser_run_script(ScriptFolders folders, json arguments,
                                                CancellationToken cancel) {
    const fs::path pw = playwright_dir(folders.components);
    const fs::path node = playwright_node_path(pw);
    std::error_code error;
    if (!fs::exists(node, error))
        co_return refusal(fmt::format("bundled node not found at {}", node.string()));

    const fs::path& evidence = folders.evidence;
    fs::create_directories(evidence, error);
    ensure_browser_helper(evidence);
    // The agent's relay to the view when the owner's desktop view is up, else empty: the
    // helper then launches a headless browser of its own and never tries the view's port.
    const std::string cdp =
        co_await run_blocking([] { return desktop_cdp_endpoint().value_or(std::string()); });

    const auto script_it = arguments.find("script");
    if (script_it == arguments.end() || !script_it->is_string() ||
        is_blank(script_it->get_ref<const std::string&>()))
        co_return refusal("script is required");
    const std::string script = script_it->get<std::string>();
    const json run_id = clean_run_id(arguments);
    const auto limit = std::chrono::seconds(script_timeout_secs(arguments));
    const auto started_at = std::chrono::system_clock::now();
    const std::uint64_t started_ms = unix_millis(started_at);

    const std::string stem = fmt::format("{}_{}_{}", started_ms, platform::current_process_id(),
                                         g_script_counter.fetch_add(1));
    // Present from before the first listing to after the last, so that a screenshot another
    // run may have made in between is never taken for this run's.
    const RunningScripts::Presence presence(g_running_scripts);
    const auto before = png_names(evidence);
    const fs::path script_file = evidence / fmt::format("pwai_{}.js", stem);
    if (auto failed = write_bytes(script_file, script))
        co_return refusal(fmt::format("write script failed: {}", *failed));

    platform::SpawnOptions options;
    options.program = node.string();
    options.road = platform::ProgramRoad::Agent;
    options.arg(script_file.string());
    options.cwd = evidence;
    options.set_env("TARNWICK_PW_DIR", pw.string())
        .set_env("TARNWICK_PW_OUT", evidence.string())
        .set_env("TARNWICK_CDP_ENDPOINT", cdp)
        .set_env("TARNWICK_BROWSER_HELPER", (evidence / BROWSER_HELPER_FILE).string())
        .set_env("TARNWICK_RUN_ID", stem);
    options.stdin_mode = platform::StdioMode::Null;
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    // A run is a use of the helpers: a lost temporary folder stops those that were given it.
    co_await helper_temp_watcher().check_now();
    const fs::path temp = folders.temp.empty() ? helper_temp_dir() : folders.temp;
    if (auto made = co_await run_blocking([&] { return make_helper_child_private(options, temp); });
        !made)
        co_return refusal(made.error().text());
    if (auto confined = co_await run_blocking([&] {
            return confine_node_child(
                options,
                {folders.components, evidence, {evidence / BROWSER_HELPER_FILE, script_file}});
        });
        !confined)
        co_return refusal(confined.error().text());

    const ScriptRun run = co_await run_script_process(options, limit, cancel);
    if (run.kind == ScriptRun::Kind::Cancelled) co_return json(nullptr);

    const json screenshots =
        screenshots_of_run(new_png_names(evidence, before), stem, presence.overlapped());
    const auto ended_at = std::chrono::system_clock::now();
    const auto duration_ms =
        ended_at < started_at
            ? 0
            : std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - started_at).count();
    const bool timed_out = run.kind == ScriptRun::Kind::TimedOut;
    const json exit_code =
        run.kind == ScriptRun::Kind::Finished ? json(run.exit_code) : json(nullptr);
    const std::string out = cap_stream(run.stdout_text);
    const std::string err = cap_stream(run.stderr_text);

    json record = json::object();
    record["duration_ms"] = duration_ms;
    record["exit_code"] = exit_code;
    record["run_id"] = run_id;
    record["screenshots"] = screenshots;
    record["script"] = script_summary(script);
    record["stderr_tail"] = utf8_tail(err, SCRIPT_TAIL_BYTES);
    record["stdout_tail"] = utf8_tail(out, SCRIPT_TAIL_BYTES);
    record["timed_out"] = timed_out;
    const auto recorded = append_action(evidence, started_ms, record);

    json result = json::object();
    result["exit_code"] = exit_code;
    result["pwout_dir"] = evidence.string();
    result["screenshots"] = screenshots;
    result["script_file"] = script_file.string();
    result["stderr"] = err;
    result["stdout"] = out;
    result["timed_out"] = timed_out;
    // The script ran: its results stand, and the missing record is said beside them.
    if (!recorded) result["warning"] = action_not_recorded_text(recorded.error());
    co_return result;
}

}  // namespace tarnwick
