// The logging facility: spdlog with a console sink and, when agent.log opens, a second sink
// without colours that writes through the rolling writer. The level filter comes from the
// environment variable TARNWICK_LOG ("debug", "info,atomic=debug"; default "info").
// Components log through named loggers that share the sinks; callers include spdlog
// themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

namespace tarnwick {

class RollingLogWriter;

/// Environment variable holding the level filter.
inline constexpr const char* LOG_FILTER_ENV = "TARNWICK_LOG";
/// Filter used when the variable is absent or holds nothing usable.
inline constexpr std::string_view DEFAULT_LOG_FILTER = "info";
/// Name of the process-wide default logger (what spdlog::info() and friends use).
inline constexpr std::string_view DEFAULT_LOG_COMPONENT = "tarnwick_agent";

/// Sets the logging facility up, or again: console sink on standard output, level filter from
/// the environment, and, when `agent_log` is given and opens (its folder is created first),
/// the agent.log sink. Returns whether agent.log is written; an open failure is dropped and
/// logging runs on the console alone.
bool init_logging(const std::optional<std::filesystem::path>& agent_log);

/// Same, with an already opened writer (or none).
void init_logging(std::shared_ptr<RollingLogWriter> writer);

/// The logger of one component, created on first use and registered so that the filter can
/// name it; it shares the facility's sinks.
std::shared_ptr<spdlog::logger> component_logger(std::string_view name);

/// True the first time this process asks for `key`, false ever after: for notices that are
/// logged once per process however often their cause comes back.
bool first_notice(std::string_view key);

/// The refusals of one kind of check that were logged: each is logged once, until a check of
/// that kind passes again; a refusal that comes back after that is logged anew.
class RefusalLog {
  public:
    /// Notes a refusal: true when it was not logged since the last pass (the caller logs it).
    bool first(std::string_view refusal);
    /// Notes a pass.
    void passed();

  private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> logged_;
};

/// Whether the console gets colours, given the value of NO_COLOR (nothing when unset): only
/// a non-empty value switches them off.
bool console_colours_wanted(std::optional<std::string_view> no_color);

}  // namespace tarnwick
