// Windows command lines: a child receives one string and splits it back into arguments by the
// rules of CommandLineToArgvW (and the C runtime). Platform-neutral so that it is tested
// everywhere.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarnwick::platform {

/// One argument, quoted so that CommandLineToArgvW reads it back unchanged: as it is when it
/// is not empty and holds no space, tab, line feed, vertical tab or double quote; otherwise in
/// double quotes, with each double quote and the backslashes before it (or before the closing
/// quote) escaped by a backslash each.
std::string quote_windows_argument(std::string_view arg);

/// The full command line for `program` and its arguments, each quoted as above and separated
/// by single spaces. (The program name is read back by simpler rules, up to the closing quote
/// without escapes; a program path holds no double quote and ends in no backslash, so both
/// readings agree.)
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

/// The arguments after `cmd` that run `command` as typed: `/S /C "<command>"`. With /S, cmd
/// removes exactly the outer quotes and runs what is between them, whatever quotes it holds.
std::string cmd_run_arguments(std::string_view command);

}  // namespace tarnwick::platform
