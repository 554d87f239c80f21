// Windows shell facts: PowerShell 7 is the integrated shell, and a session that names none runs
// the first of pwsh, Windows PowerShell and cmd that may start; the machine and user environment
// come from the registry's Environment keys; a command on the device runs under the system
// folder's cmd /S /C.
#include "platform/shell.h"

#include <windows.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/found_program.h"
#include "platform/system_program.h"
#include "platform/win32/hidden_run.h"
#include "platform/win32/win32_support.h"
#include "platform/win_command_line.h"
#include "tools/terminal/command_builder.h"

namespace tarnwick::platform {

const std::string_view INTEGRATED_SHELL = "pwsh";
const ShellIntegrationStyle INTEGRATED_SHELL_STYLE = ShellIntegrationStyle::PowerShell;
const std::string_view INTEGRATED_SHELL_TITLE = "pwsh (PowerShell 7)";
const std::string_view INTEGRATED_SHELL_HINT =
    "PowerShell 7 \u2014 OSC 633 shell integration active (clean display + exit codes); "
    "Windows PowerShell 5.1 is not supported";
const std::string_view HOME_DIR_ENV = "USERPROFILE";
const bool ENV_NAMES_IGNORE_CASE = true;
const char PATH_LIST_SEPARATOR = ';';

SpawnOptions command_interpreter_options(std::string_view command) {
    SpawnOptions options;
    // The system folder's own, which never fails to be named.
    options.program = win32::to_utf8(win32::system_program(L"cmd.exe"));
    options.road = ProgramRoad::OwnerCommand;
    options.raw_args = cmd_run_arguments(command);
    options.stdin_mode = StdioMode::Null;
    return options;
}

Result<std::string> default_shell_program(std::optional<std::string_view> path,
                                          std::optional<std::string_view> pathext) {
    const auto exists = [](const std::string& candidate) {
        return ::GetFileAttributesW(win32::to_wide(candidate).c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    std::string why;
    const auto passed_over = [&why](const std::string& reason) {
        if (!why.empty()) why += "; ";
        why += reason;
    };
    auto found =
        terminal::search_program(INTEGRATED_SHELL, path, pathext, exists, judge_found_program);
    if (found) return found;
    passed_over(found.error().text());
    // Then the system's own shells, by their full paths: nothing is searched for.
    for (const std::string_view name : {"powershell", "cmd"}) {
        auto program = system_program_path(name);
        if (!program) {
            passed_over(program.error().text());
        } else if (!exists(*program)) {
            passed_over(*program + ": no such program");
        } else if (auto judged = judge_found_program(*program); !judged) {
            passed_over(judged.error().text());
        } else {
            return program;
        }
    }
    return fail(fmt::format("no shell to start (pwsh, powershell, cmd): {}", why),
                ErrorKind::NotFound);
}

namespace {

constexpr const wchar_t* MACHINE_ENVIRONMENT_KEY =
    L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const wchar_t* USER_ENVIRONMENT_KEY = L"Environment";
// Registry value names are at most 16,383 characters.
constexpr DWORD MAX_VALUE_NAME = 16384;

void drop_trailing_nuls(std::wstring& text) {
    while (!text.empty() && text.back() == L'\0') text.pop_back();
}

/// The text of one value: REG_EXPAND_SZ expanded against the agent's own environment,
/// REG_SZ and REG_MULTI_SZ as stored; other types have none.
std::optional<std::wstring> value_text(DWORD type, std::wstring data) {
    drop_trailing_nuls(data);
    if (type == REG_SZ || type == REG_MULTI_SZ) return data;
    if (type != REG_EXPAND_SZ) return std::nullopt;
    DWORD needed = ::ExpandEnvironmentStringsW(data.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring expanded(needed + 1, L'\0');
    if (::ExpandEnvironmentStringsW(data.c_str(), expanded.data(), needed + 1) == 0) {
        return std::nullopt;
    }
    drop_trailing_nuls(expanded);
    return expanded;
}

/// Every string value of one key, in enumeration order; nothing when the key cannot be opened.
std::vector<EnvironmentVariable> read_environment_key(HKEY root, const wchar_t* subkey) {
    std::vector<EnvironmentVariable> vars;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return vars;
    DWORD max_data = 0;
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &max_data, nullptr, nullptr);
    std::wstring name(MAX_VALUE_NAME, L'\0');
    std::wstring data;
    for (DWORD index = 0;; ++index) {
        DWORD name_len = MAX_VALUE_NAME;
        DWORD type = 0;
        // Room for the largest value plus a terminating NUL that the data may lack.
        data.assign(max_data / sizeof(wchar_t) + 2, L'\0');
        DWORD data_len = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
        LSTATUS status = ::RegEnumValueW(key, index, name.data(), &name_len, nullptr, &type,
                                         reinterpret_cast<BYTE*>(data.data()), &data_len);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) continue;
        data.resize(data_len / sizeof(wchar_t));
        auto text = value_text(type, data);
        if (!text) continue;
        vars.push_back(
            {win32::to_utf8(std::wstring_view(name.data(), name_len)), win32::to_utf8(*text)});
    }
    ::RegCloseKey(key);
    return vars;
}

}  // namespace

std::vector<EnvironmentVariable> process_environment() {
    std::vector<EnvironmentVariable> vars;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return vars;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        std::wstring_view text(entry);
        entry += text.size() + 1;
        // Entries such as "=C:=C:\dir" (per-drive folders) have no name before the '='.
        auto eq = text.find(L'=');
        if (eq == std::wstring_view::npos || eq == 0) continue;
        vars.push_back({win32::to_utf8(text.substr(0, eq)), win32::to_utf8(text.substr(eq + 1))});
    }
    ::FreeEnvironmentStringsW(block);
    return vars;
}

std::vector<EnvironmentVariable> machine_environment() {
    return read_environment_key(HKEY_LOCAL_MACHINE, MACHINE_ENVIRONMENT_KEY);
}

std::filesystem::path user_environment_file() {
    return {};
}

std::vector<EnvironmentVariable> user_environment() {
    return read_environment_key(HKEY_CURRENT_USER, USER_ENVIRONMENT_KEY);
}

}  // namespace tarnwick::platform
