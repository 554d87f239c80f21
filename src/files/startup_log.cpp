// The start-up log, start-up notices and the fatal start-up exit.
#include "files/startup_log.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/file.h"
#include "platform/process_info.h"
#include "platform/stop_signals.h"
#include "text/redact.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t STARTUP_LOG_LIMIT = 1'000'000;

std::once_flag g_path_once;
// Written once before any other thread exists, then only read.
fs::path g_path;

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
}  // namespace

void set_startup_log_path(const fs::path& path) {
    std::call_once(g_path_once, [&] { g_path = path; });
}

void startup_log(std::string_view text) {
    if (g_path.empty()) return;
    startup_log_to(g_path, text);
}

void startup_log_to(const fs::path& path, std::string_view text) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > STARTUP_LOG_LIMIT) {
        fs::path old = path;
        old.replace_extension("log.old");
        (void)platform::rename_replace(path, old);
    }
    auto file = platform::File::open_regular_append(path, platform::NewFileMode::OwnerWrites);
    if (!file) return;
    // The credentials of URLs stay out of the file (a configured address can hold them).
    std::string entry = redact_url_credentials(text);
    entry += '\n';
    (void)file->write_all(entry);
}

void startup_notice(std::string_view text) {
    write_stderr_line(text);
    startup_log(text);
}

void pause_before_exit(std::string_view message) {
    std::string report = "\n\n  ERROR: " + std::string(message) + "\n";
    write_stderr_line(report);
    startup_log(report);
    if (std::getenv("TARNWICK_NO_PAUSE") == nullptr) {
        constexpr std::string_view prompt = "  Press Enter to exit...";
        write_stderr_line(prompt);
        startup_log(prompt);
        // Only wait when someone could press Enter: a service or scheduled start has no
        // one at the console and must not hang.
        if (platform::stdin_is_interactive()) {
            // Ctrl+C leaves the wait as Enter does.
            platform::watch_stop_signals([] { exit_process(1); });
            std::string ignored;
            std::getline(std::cin, ignored);
        }
    } else {
        constexpr std::string_view notice = "  (TARNWICK_NO_PAUSE — exiting immediately)";
        write_stderr_line(notice);
        startup_log(notice);
    }
    exit_process(1);
}

void exit_process(int code) {
    // Flushed, not shut down: other threads may still hold and use the loggers.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace tarnwick
