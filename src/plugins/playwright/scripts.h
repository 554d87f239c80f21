// Browser scripts: `browser_run_script` writes an AI client's Node script into the evidence
// folder, runs it with the Playwright folder's node under a time limit, lists the screenshots
// it added and appends one action record. The helper module that scripts load to get a browser
// (`acquireBrowser`) is kept beside them, refreshed from the agent's own copy on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/cancellation.h"

namespace tarnwick {

/// File name of the helper module in the evidence folder.
inline constexpr std::string_view BROWSER_HELPER_FILE = "tarnwick-browser-helper.js";
/// Default and largest script time limit, in seconds.
inline constexpr std::uint64_t SCRIPT_TIMEOUT_DEFAULT_SECS = 120;
inline constexpr std::uint64_t SCRIPT_TIMEOUT_MAX_SECS = 600;
/// Bytes of each stream kept in the result, and in the action record's tails.
inline constexpr std::size_t SCRIPT_STREAM_MAX_BYTES = 131'072;
inline constexpr std::size_t SCRIPT_TAIL_BYTES = 300;
/// Bytes of the script kept in the action record.
inline constexpr std::size_t SCRIPT_RECORD_MAX_BYTES = 200;

/// The helper module's source, as the agent holds it.
std::string_view browser_helper_source();

/// Makes the helper file in `evidence` equal to the agent's copy; a failed write is ignored.
void ensure_browser_helper(const std::filesystem::path& evidence);

/// Where browser scripts run.
struct ScriptFolders {
    /// The components folder (its "playwright" folder holds node and playwright-core).
    std::filesystem::path components;
    /// The evidence folder.
    std::filesystem::path evidence;
    /// The script's private temporary folder (the agent's helper temporary folder when empty).
    std::filesystem::path temp{};
};

/// The `browser_run_script` tool: the result object, or a refusal {"error": text}. A script
/// that outlives its time limit (or whose call is abandoned) is ended with everything it
/// started.
boost::asio::awaitable<nlohmann::json> browser_run_script(ScriptFolders folders,
                                                          nlohmann::json arguments,
                                                          CancellationToken cancel);

/// The screenshots a run made out of the `.png` files it saw added to the evidence folder:
/// all of them when no other script ran at any moment of it, else only those named with its
/// stem (another run may have made the rest).
std::vector<std::string> screenshots_of_run(std::vector<std::string> added, std::string_view stem,
                                            bool overlapped);

/// The last at most `max_bytes` bytes of `text`, starting on a character boundary.
std::string utf8_tail(std::string_view text, std::size_t max_bytes);

/// `text` cut to `max_bytes` on a character boundary with "…[truncated]" appended, when longer.
std::string cap_stream(std::string_view text);

/// The record's one-line form of a script: line feeds as spaces, trimmed, cut to 200 bytes
/// with "…" appended when longer.
std::string script_summary(std::string_view script);

}  // namespace tarnwick
