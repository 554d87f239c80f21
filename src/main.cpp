// Process entry of tarnwick-agent: prepares the process (layout migration, logging, the
// start-up log, the run journal, the panic hook, the child-reaper job), offers itself to the
// service control manager, then runs `--init` or the console start.
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "bootstrap.h"
#include "layout_migration.h"
#include "logging.h"
#include "panic.h"
#include "paths.h"
#include "platform/agent_process.h"
#include "run_journal.h"
#include "startup_log.h"
#include "tools/terminal/shell_integration.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

void print_line(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// The console run: the async main body on a multi-threaded runtime until it returns.
int run_console(const fs::path& config_path) {
    // Slots of the console start, in order: self-repair of the installation, the
    // shell-integration script, fix-tunnel.ps1, the cloudflared supervisor.
    terminal::write_shell_integration_script();

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    boost::asio::io_context io(static_cast<int>(workers));
    bool finished = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, async_main(config_path), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        io.stop();
    });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    (void)finished;
    spdlog::shutdown();
    std::fflush(stdout);
    // Background work still running on the blocking pool (a console request, a file scan)
    // would hold up an orderly exit; nothing of it needs to finish.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& line : migrate_layout_v2()) print_line(stderr, "  layout-v2: " + line);

    init_logging(agent_log_path());

    std::error_code ec;
    fs::create_directories(startup_log_path().parent_path(), ec);
    set_startup_log_path(startup_log_path());
    startup_log("=== tarnwick-agent " + std::string(AGENT_VERSION) + " starting ===");
    startup_log(run_journal_boot(data_dir()).verdict);
    install_startup_panic_hook();
    for (const auto& line : platform::create_child_reaper_job()) startup_log(line);

    if (platform::run_service_dispatcher(SERVICE_NAME, [](std::vector<std::string>) {})) return 0;

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine command = parse_command_line(args, default_config_path());
    if (command.mode == StartMode::Init) {
        load_config(command.config_path);
        const std::string path = command.config_path.string();
        component_logger("agent")->info("Init complete: {}", path);
        const std::string done =
            "  Init complete: " + path + " (token above). Start normally next run.";
        print_line(stdout, done);
        startup_log(done);
        return 0;
    }
    return run_console(command.config_path);
}
