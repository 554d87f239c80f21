// mcp_diag.log: time stamp and message appended through the small-log writer, credentials
// taken out of the message first.
#include "mcp/diag.h"

#include <chrono>

#include <fmt/format.h>

#include "files/filelog.h"
#include "text/redact.h"

namespace tarnwick {

// Puts the message in as it comes, without redaction, which both mcp_diag overloads do beforehand:
// 1500 and "ready" give "[1500] ready".
std::string mcp_diag_line(std::uint64_t unix_ms, std::string_view message) {
    return fmt::format("[{}] {}", unix_ms, message);
}

std::uint64_t unix_time_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // With the clock set before 1970 the count is negative, and the cast alone would turn -1 into
    // 18446744073709551615; such times become 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void mcp_diag(std::string_view message) {
    append_log_line(MCP_DIAG_LOG, mcp_diag_line(unix_time_ms(), redact_credentials(message)));
}

// Differs from the overload above only in the folder the caller names; a change to stamping or
// redaction belongs in both.
void mcp_diag(const std::filesystem::path& logs_folder, std::string_view message) {
    append_log_line(logs_folder, MCP_DIAG_LOG,
                    mcp_diag_line(unix_time_ms(), redact_credentials(message)));
}

// Only builds the text: body_head goes in whole, neither shortened nor redacted, so credentials in
// it are taken out only when the result passes through mcp_diag.
std::string diag_rpc(std::string_view method, std::string_view id, std::string_view sid,
                     long status, std::string_view body_head) {
    return fmt::format("[rpc] method={} id={} sid={} http={} body_head={}", method, id, sid, status,
                       body_head);
}

std::string diag_restore(std::string_view url) {
    return fmt::format("[restore] navigating back to {}", url);
}

std::string diag_select_initial(std::string_view text) {
    return fmt::format("[select] initial tab list text: {}", text);
}

std::string diag_select_raw(std::string_view json_text) {
    return fmt::format("[select] RAW list result: {}", json_text);
}

std::string diag_select_list_failed(std::string_view error) {
    return fmt::format("[select] tab list failed (best-effort, ignoring): {}", error);
}

std::string diag_select_retry(int n) {
    // The 4 is fixed text that n is not checked against: 2 reads "retry 2/4". The escaped bytes
    // are a UTF-8 em dash.
    return fmt::format("[select] retry {}/4 \xE2\x80\x94 tab list not ready yet", n);
}

std::string diag_select_retry_failed(std::string_view error) {
    return fmt::format("[select] tab list failed on retry (ignoring): {}", error);
}

std::string diag_select_selecting(std::string_view label, std::uint64_t index) {
    return fmt::format("[select] selecting {} tab {}", label, index);
}

}  // namespace tarnwick
