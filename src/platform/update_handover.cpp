// The swap script written where the agent may run it from, and the handle of the started
// script: the platform-neutral steps of both hand-overs.
#include "platform/update_handover.h"

#include <system_error>

#include <fmt/format.h>

#include "files/atomic.h"
#include "platform/code_trust.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

Result<fs::path> write_swap_script(const fs::path& scripts, std::string_view text) {
    const fs::path script = scripts / std::string(UPDATE_SCRIPT_NAME);
    // The folder first: nothing is written into one another account may change.
    if (auto trusted = check_code(CodeToRun{{}, {scripts}, {}}); !trusted)
        return fail(trusted.error().with_text(
            fmt::format("the scripts folder is not trusted: {}", trusted.error().text())));
    std::error_code ec;
    fs::create_directories(scripts, ec);
    if (ec)
        return fail(Error::from_error_code(ec).with_text(
            fmt::format("{}: {}", scripts.string(), ec.message())));
    if (auto written = atomic_write_fresh(script, text); !written) return fail(written.error());
    // And the script itself, right before it is handed on.
    if (auto trusted = check_code_file(script); !trusted)
        return fail(trusted.error().with_text(
            fmt::format("the swap script is not trusted: {}", trusted.error().text())));
    return script;
}

SwapScriptRun& SwapScriptRun::operator=(SwapScriptRun&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

SwapScriptRun::~SwapScriptRun() {
    close();
}

}  // namespace tarnwick::platform
