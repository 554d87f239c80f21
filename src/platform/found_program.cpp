// The judged choice among the programs a search finds, and the refusals named once per process.
#include "platform/found_program.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/logging.h"
#include "platform/code_trust.h"
#include "platform/process.h"

namespace tarnwick::platform {

Result<void> judge_found_program(const std::string& program) {
    return check_code_file(program);
}

bool ProgramChoice::offer(const std::string& candidate) {
    auto judged = judge_(candidate);
    if (judged) return true;
    // The rule names the first entry it refused, which may be a folder on the way.
    std::string refusal = judged.error().text();
    if (!refusal.starts_with(candidate + ": ")) refusal = candidate + ": " + refusal;
    if (first_notice("passed over on the search path: " + refusal))
        component_logger("platform")
            ->warn("[tarnwick-agent] passed over on the search path: {}", refusal);
    refused_.push_back(std::move(refusal));
    return false;
}

Result<void> ProgramChoice::none_taken(std::string_view name) const {
    if (refused_.empty()) return {};
    std::string why;
    for (const auto& refusal : refused_) {
        if (!why.empty()) why += "; ";
        why += refusal;
    }
    return fail(
        fmt::format("no {} on the search path may start with the agent's rights: {}", name, why),
        ErrorKind::PermissionDenied);
}

Result<std::optional<std::string>> find_judged_executable(std::string_view name,
                                                          std::optional<std::string_view> path_list,
                                                          const ProgramJudge& judge) {
    ProgramChoice choice(judge);
    std::optional<std::string> taken;
    auto found = search_executable(name, path_list, [&](const std::string& candidate) {
        // Judged and started as one full path: a relative folder on the search path would
        // otherwise be taken from whatever folder the child starts in.
        std::error_code ec;
        auto full = std::filesystem::absolute(candidate, ec);
        std::string program = ec ? candidate : full.string();
        if (!choice.offer(program)) return false;
        taken = std::move(program);
        return true;
    });
    if (taken) return taken;
    if (found) return found;
    if (auto none = choice.none_taken(name); !none) return fail(none.error());
    return std::optional<std::string>{};
}

}  // namespace tarnwick::platform
