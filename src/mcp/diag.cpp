// mcp_diag.log: time stamp and message appended through the small-log writer.
#include "mcp/diag.h"

#include <chrono>

#include <fmt/format.h>

#include "filelog.h"

namespace tarnwick {

std::string mcp_diag_line(std::uint64_t unix_ms, std::string_view message) {
    return fmt::format("[{}] {}", unix_ms, message);
}

std::uint64_t unix_time_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void mcp_diag(std::string_view message) {
    append_log_line(MCP_DIAG_LOG, mcp_diag_line(unix_time_ms(), message));
}

void mcp_diag(const std::filesystem::path& logs_folder, std::string_view message) {
    append_log_line(logs_folder, MCP_DIAG_LOG, mcp_diag_line(unix_time_ms(), message));
}

}  // namespace tarnwick
