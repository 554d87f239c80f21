// startup.log: the plain record of start-up, repair, service and supervisor events, written
// without the logging facility; start-up notices; and the fatal start-up exit.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwick {

/// Sets the start-up log's path once; later calls change nothing.
void set_startup_log_path(const std::filesystem::path& path);

/// Appends one entry (the text and a line feed). Never fails towards the caller; lost
/// silently before set_startup_log_path.
void startup_log(std::string_view text);

/// The entry writer behind startup_log, on an explicit path (rotation to "log.old" past
/// 1,000,000 bytes included).
void startup_log_to(const std::filesystem::path& path, std::string_view text);

/// Writes the text and a line feed to standard error, then to the start-up log.
void startup_notice(std::string_view text);

/// Prints "\n\n  ERROR: {message}\n", waits for Enter when someone can press it, and ends
/// the process with exit code 1 through exit_process.
[[noreturn]] void pause_before_exit(std::string_view message);

/// Ends the process at once with `code`, from any thread: the logs and the standard streams
/// are flushed first; no destructors or exit handlers run, so workers still running on other
/// threads cannot race a teardown of what they use.
[[noreturn]] void exit_process(int code);

}  // namespace tarnwick
