// Logging set-up: one distributing sink shared by every component logger, holding the
// console sink and the agent.log sink; re-initialising swaps the sinks under it, so loggers
// created earlier follow.
#include "files/logging.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "files/filelog.h"
#include "text/redact.h"

namespace tarnwick {

namespace {

// Time stamp (UTC), level, component, message.
constexpr const char* LOG_PATTERN = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

std::mutex g_logging_mutex;

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks() {
    static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    return std::make_unique<spdlog::pattern_formatter>(LOG_PATTERN, spdlog::pattern_time_type::utc);
}

// Writes each formatted event to agent.log, the credentials of its URLs taken out (a
// configured address can hold them); colour ranges of the pattern are ignored here.
class AgentLogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit AgentLogSink(std::shared_ptr<RollingLogWriter> writer) : writer_(std::move(writer)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const std::string line = redact_url_credentials(std::string_view(buf.data(), buf.size()));
        // A failed write drops the event; logging never fails its caller.
        (void)rolling_log_write_all(*writer_, line);
    }
    void flush_() override {}

  private:
    std::shared_ptr<RollingLogWriter> writer_;
};

std::optional<std::string_view> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

// The default filter first, so that a variable without a usable global level keeps "info".
void apply_level_filter() {
    spdlog::cfg::helpers::load_levels(std::string(DEFAULT_LOG_FILTER));
    if (auto filter = env_value(LOG_FILTER_ENV); filter && !filter->empty())
        spdlog::cfg::helpers::load_levels(std::string(*filter));
}

std::shared_ptr<spdlog::logger> component_logger_locked(const std::string& name) {
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sinks());
    try {
        spdlog::initialize_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Registered elsewhere under the same name meanwhile: use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return logger;
}

}  // namespace

bool console_colours_wanted(std::optional<std::string_view> no_color) {
    return !no_color || no_color->empty();
}

void init_logging(std::shared_ptr<RollingLogWriter> writer) {
    std::lock_guard lock(g_logging_mutex);
    try {
        const auto mode = console_colours_wanted(env_value("NO_COLOR"))
                              ? spdlog::color_mode::automatic
                              : spdlog::color_mode::never;
        std::vector<spdlog::sink_ptr> sinks;
        sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode));
        if (writer) sinks.push_back(std::make_shared<AgentLogSink>(std::move(writer)));
        for (auto& sink : sinks) sink->set_formatter(make_formatter());
        shared_sinks()->set_sinks(std::move(sinks));

        spdlog::set_formatter(make_formatter());
        spdlog::set_default_logger(component_logger_locked(std::string(DEFAULT_LOG_COMPONENT)));
        apply_level_filter();
    } catch (const spdlog::spdlog_ex&) {
        // A half-configured facility still logs to whatever sinks it has.
    }
}

bool init_logging(const std::optional<std::filesystem::path>& agent_log) {
    std::shared_ptr<RollingLogWriter> writer;
    if (agent_log) {
        std::error_code ec;
        std::filesystem::create_directories(agent_log->parent_path(), ec);
        if (auto opened = open_agent_log(*agent_log)) writer = std::move(*opened);
    }
    const bool file_sink = writer != nullptr;
    init_logging(std::move(writer));
    return file_sink;
}

std::shared_ptr<spdlog::logger> component_logger(std::string_view name) {
    std::lock_guard lock(g_logging_mutex);
    return component_logger_locked(std::string(name));
}

bool first_notice(std::string_view key) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> given;
    std::lock_guard lock(mutex);
    return given.emplace(key).second;
}

bool RefusalLog::first(std::string_view refusal) {
    std::lock_guard lock(mutex_);
    return logged_.emplace(refusal).second;
}

void RefusalLog::passed() {
    std::lock_guard lock(mutex_);
    logged_.clear();
}

}  // namespace tarnwick
