// Quoting of Windows command-line arguments.
#include "platform/win_command_line.h"

namespace tarnwick::platform {

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are escapes: double them, then escape the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quote would escape it: double them.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
    std::string line = quote_windows_argument(program);
    for (const auto& arg : args) {
        line.push_back(' ');
        line += quote_windows_argument(arg);
    }
    return line;
}

std::string cmd_run_arguments(std::string_view command) {
    std::string line = "/S /C \"";
    line += command;
    line += '"';
    return line;
}

}  // namespace tarnwick::platform
