// Win32 facts about the running program.
#include "platform/process_info.h"

#include <windows.h>

#include <string>

namespace tarnwick::platform {

namespace {
// Longest path the system hands out (the extended-length limit).
constexpr DWORD MAX_MODULE_PATH = 32768;
}  // namespace

const std::string_view EXE_SUFFIX = ".exe";

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A result that fills the whole buffer may have been cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= MAX_MODULE_PATH) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path fallback_install_dir() {
    return L"C:\\Program Files\\Tarnwick";
}

bool stdin_is_interactive() {
    // A console input handle answers GetConsoleMode; a pipe, a file or NUL does not (unlike
    // _isatty, which reports NUL as a terminal).
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode) != 0;
}

}  // namespace tarnwick::platform
