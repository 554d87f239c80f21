// Process entry of tarnwick-agent: prepares the process (the stop signals held back, the
// library search, its own current folder, OpenSSL, heap, private new files, the descriptor
// limit and a spare descriptor, the judgement of the data and install folders, layout migration
// and the judgement of what it moved, the data folder's trees, the data folder lock and its
// access, logging, the start-up log, the update's machine-wide folder, the stale temporary
// files, the run journal, the panic hook, the child-reaper job, the stop signals taken), offers
// itself to the service control manager, then runs `--init` or the console start.
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/bootstrap.h"
#include "agent/data_folder_access.h"
#include "agent/layout_migration.h"
#include "agent/own_folders.h"
#include "agent/own_trees.h"
#include "agent/runtime.h"
#include "agent/self_heal.h"
#include "agent/winmain.h"
#include "doors/data_folder_lock.h"
#include "doors/helper_temp.h"
#include "files/logging.h"
#include "files/paths.h"
#include "files/startup_log.h"
#include "life/crypto_library.h"
#include "life/panic.h"
#include "life/run_journal.h"
#include "life/stop_request.h"
#include "platform/agent_process.h"
#include "platform/code_trust.h"
#include "platform/descriptors.h"
#include "platform/memory.h"
#include "platform/private_data.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/stop_signals.h"
#include "plugins/terminal/output.h"
#include "plugins/update/markers.h"
#include "remote/tunnel_supervisor.h"
#include "tools/terminal/shell_integration.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

void print_line(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// A line on the agent's own folders, in the start-up log and the agent log.
void say_once(const std::string& line) {
    startup_log(line);
    component_logger("agent")->warn("{}", line);
}

[[noreturn]] void runtime_failed(const Error& error) {
    print_line(stderr, "FATAL: failed to create the async runtime: " + error.message);
    exit_process(1);
}

// The console run: the async main body on a multi-threaded runtime until it returns.
// `code_folders` is what the start found of the folders code comes from.
int run_console(const fs::path& config_path, const CodeFolders& code_folders) {
    auto runtime = AsyncRuntime::create();
    if (!runtime) runtime_failed(runtime.error());
    // Before the slow steps: the configuration, and its port bound, which stays the agent's
    // while the installation is repaired and the tunnel starts.
    PreparedStart start = prepare_start(runtime->context(), config_path);

    // Slots of the console start, in order: self-repair of the installation, the
    // shell-integration script, fix-tunnel.ps1, the cloudflared supervisor.
    const fs::path exe = platform::executable_path().value_or(
        install_dir() / ("tarnwick-agent" + std::string(platform::EXE_SUFFIX)));
    run_self_heal(exe, code_folders.install);
    terminal::write_shell_integration_script(code_folders.scripts);
    if (code_folders.scripts) start_fix_tunnel_script(scripts_dir());
    start_tunnel_supervisor_thread();

    if (auto ran = runtime->run(async_main(std::move(start))); !ran) runtime_failed(ran.error());
    // A graceful stop: the next start reads a clean exit (unless the run was marked already,
    // say for an update).
    (void)mark_clean_exit(data_dir(), GRACEFUL_STOP_REASON);
    platform::end_child_processes();
    // Once the helpers are gone, the fresh folders this run made in shared temporary folders
    // go with it. The port 9229 stays held until the process ends.
    for (const auto& line : remove_helper_stand_ins()) startup_log(line);
    for (const auto& line : terminal::remove_spill_folders()) startup_log(line);
    exit_process(0);
}

}  // namespace

int main(int argc, char** argv) {
    // First: a stop signal that comes while the process starts up waits for the graceful stop,
    // instead of ending the process with its start half done and its folders left behind.
    platform::hold_stop_signals();
    // Before anything loads a library by name: none is taken from a folder another account
    // may write to.
    platform::limit_library_search();
    // Before anything is looked up by a relative name: the process's current folder is its own
    // (the system's, as a service's is), never the one it was started in, which another account
    // may fill. Paths the command line gives are read against the folder it was started in.
    const fs::path started_in = platform::enter_own_working_folder();
    // Before anything uses OpenSSL: no configuration file, and nothing one names, is loaded.
    init_crypto_library();
    // Before any thread starts, so that every thread shares the one heap and nothing is
    // created with the mask the agent was started with.
    platform::limit_heap_arenas();
    platform::make_new_files_private();
    // Before any listener opens: connections of other accounts, however many, take only their
    // share of what the process may hold, and an accept that runs out still empties its queue.
    (void)platform::raise_descriptor_limit();
    platform::keep_spare_descriptor();
    // Judgement comes before any move or write, and reads as one step: the data folder itself,
    // the install folder whole, the layout migration of what passed, then the install and data
    // folders' trees as the migration left them. Nothing is logged to the data folder before
    // that, so a refusal on the way reaches standard error alone.
    //
    // The data folder itself: one that another account may change could send every file the
    // agent writes anywhere, so the agent does not start from it.
    const OwnFolderVerdict data_folder_verdict =
        judge_own_folder(data_dir(), OwnFolderRole::Data, platform_own_folder_calls());
    if (!data_folder_verdict.trusted) pause_before_exit(data_folder_verdict.line);
    // The install folder whole, in every mode, before anything is moved from it, its
    // configuration read or any code run from it: what is refused is said once logging is up
    // and then left out; what must not be used stops the start, with nothing moved.
    CodeFolders code_folders = judge_install_folder(install_dir(), data_dir());
    if (!code_folders.stop) {
        const LayoutMigrationReport migration = migrate_layout_v2(code_folders.install);
        for (const auto& line : migration.lines) print_line(stderr, "  layout-v2: " + line);
        // What it moved is judged where it landed before anything reads it: in the install
        // folder's trees here, in the data folder's below.
        if (migration.moved) judge_install_trees_again(code_folders, install_dir());
    }
    // The data folder's trees whole, before anything is written there: what another account
    // made or may change is taken away when the agent makes it itself (a link in the place of
    // `logs` among it), and anything else of the owner's keeps the agent from starting.
    const OwnTreesVerdict data_trees_verdict =
        judge_own_trees(data_trees(data_dir()), platform_own_tree_calls(),
                        {DATA_TREES_MAX_ENTRIES, platform::CODE_TREE_MAX_DEPTH});
    if (data_trees_verdict.stop) pause_before_exit(*data_trees_verdict.stop);
    // Before the run journal or any store, and before a file of the data folder is replaced: a
    // second agent on this data folder ends here, so none is replaced under an agent writing
    // it. Its refusal goes to the start-up log of the agent that holds the folder, which made
    // it private. The lock (an empty file, private from its creation) stays held until the
    // process ends.
    auto data_folder = claim_data_folder(data_dir());
    if (!data_folder) {
        set_startup_log_path(startup_log_path());
        pause_before_exit(data_folder.error());
    }
    // Before the logs open: what others could open is closed, a file by a private copy in its
    // place, so that nothing written from here on reaches a handle they hold. One that cannot
    // be closed stops the start before anything is written there.
    const DataFolderAccess data_access = keep_data_folder_private(data_dir());
    if (data_access.stop) pause_before_exit(*data_access.stop);

    init_logging(agent_log_path());

    std::error_code ec;
    fs::create_directories(startup_log_path().parent_path(), ec);
    set_startup_log_path(startup_log_path());
    startup_log("=== tarnwick-agent " + std::string(AGENT_VERSION) + " starting ===");
    if (!data_folder_verdict.line.empty()) say_once(data_folder_verdict.line);
    for (const auto& line : code_folders.lines) say_once(line);
    for (const auto& line : data_trees_verdict.lines) say_once(line);
    if (code_folders.stop) {
        component_logger("agent")->error("{}", *code_folders.stop);
        pause_before_exit(*code_folders.stop);
    }
    if (data_folder->unusable) startup_log(*data_folder->unusable);
    for (const auto& line : data_access.lines) startup_log(line);
    // Once the folder is this process's alone, before any helper runs: what helpers of
    // earlier runs left behind goes (their sockets among it).
    for (const auto& line : clear_helper_temp_at_start()) startup_log(line);
    // In every mode, before any update asks for it: the update's machine-wide folder is the
    // agent's from its first start on, or a private one of its own stands in for it.
    for (const auto& line : update::prepare_update_busy_folder(update::update_busy_marker_path()))
        startup_log(line);
    // Once the folders are this process's alone and before any write of its own: the temporary
    // files of writes a stop cut short go, as staged files do, unless an update's swap, which
    // may be writing beside the agent's records, is under way.
    std::vector<fs::path> stale = std::move(code_folders.stale);
    stale.insert(stale.end(), data_trees_verdict.stale.begin(), data_trees_verdict.stale.end());
    if (update::update_busy_fresh(update::update_busy_marker_path()))
        startup_log(fmt::format(
            "temporary files of writes cut short left in place: an update is under way ({} is "
            "fresh)",
            update::update_busy_marker_path().string()));
    else
        for (const auto& line : remove_stale_temporaries(stale, platform_own_tree_calls()))
            startup_log(line);
    // A run that the update's swap script ended is told apart from one that was killed by the
    // record of the hand-over it made.
    startup_log(run_journal_boot(data_dir(), {}, release_marker_path(),
                                 update::update_handover_ms(logs_dir()))
                    .verdict);
    install_startup_panic_hook();
    for (const auto& line : platform::create_child_reaper_job()) startup_log(line);
    // The first thread: from here on a stop signal is a stop request, one held back since the
    // first line among them.
    take_stop_signals();

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (platform::run_service_dispatcher(SERVICE_NAME, [&args](std::vector<std::string> params) {
            service_main(std::move(params), args);
        })) {
        // The service has stopped; its runtime may still run and is cut off here.
        exit_process(0);
    }

    CommandLine command = parse_command_line(args, default_config_path());
    if (command.config_path.is_relative() && !started_in.empty())
        command.config_path = started_in / command.config_path;
    if (command.mode == StartMode::Init) {
        load_config(command.config_path);
        const std::string path = command.config_path.string();
        component_logger("agent")->info("Init complete: {}", path);
        const std::string done =
            "  Init complete: " + path + " (token above). Start normally next run.";
        print_line(stdout, done);
        startup_log(done);
        // The journal opened a run for this process too; it ends here as planned.
        (void)mark_clean_exit(data_dir(), INIT_EXIT_REASON);
        return 0;
    }
    return run_console(command.config_path, code_folders);
}
