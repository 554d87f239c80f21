// The agent's registry key, read through Windows' `reg query`.
#include "platform/registry.h"

#include "platform/win32/hidden_run.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

std::optional<std::string> reg_query_agent_value(std::string_view name) {
    auto run =
        win32::run_hidden(win32::system_program(L"reg.exe"),
                          {"query", std::string(AGENT_REGISTRY_KEY), "/v", std::string(name)});
    if (!run || run->exit_code != 0) return std::nullopt;
    // Through UTF-16 and back: invalid UTF-8 sequences come out as U+FFFD.
    return win32::to_utf8(win32::to_wide(run->output));
}

}  // namespace tarnwick::platform
