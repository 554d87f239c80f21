// The agent's own files when one of them is a FIFO (planted in the data folder, or a path a
// client named): every reader and writer of the stores, the logs and the timeline refuses it
// at once as not a regular file, treats it as it treats an unreadable file, and leaves it in
// place; a FIFO at the name of a replacement's temporary file, which the agent makes itself, is
// removed as itself and the file made anew, never waited on or written into.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/config.h"
#include "files/atomic.h"
#include "files/filelog.h"
#include "files/operation.h"
#include "files/session_log.h"
#include "files/text_file.h"
#include "platform/file.h"
#include "platform/shell.h"
#include "plugins/memory/store.h"
#include "plugins/runs/log.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/secrets.h"
#include "plugins/update/markers.h"
#include "remote/tunnel_cloudflared.h"
#include "support/fifo.h"
#include "support/temp_dir.h"
#include "tools/ssh/known_hosts.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Fifo;
using test::TempDir;
using test::without_waiting_on;

/// One use of a file that finds a FIFO in its place, with its checks of what the use answered.
struct Use {
    std::string name;
    fs::path file;  // relative to the data folder
    std::function<void(const fs::path& data)> run;
    /// The FIFO is at a name the agent makes anew, so it goes rather than stays.
    bool replaced = false;
};

void expect_not_regular(const Result<std::string>& read) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, platform::NOT_REGULAR_FILE) << read.error().text();
}

std::vector<Use> uses() {
    const auto sessions = [](const fs::path& data) { return data / "sessions"; };
    const auto evidence = [](const fs::path& data) { return data / "pwout"; };
    const auto runs = [](const fs::path& data) { return data / "runs"; };
    return {
        {"text file read", "plain.txt",
         [](const fs::path& data) {
             expect_not_regular(read_text_file(data / "plain.txt"));
             expect_not_regular(read_utf8_file(data / "plain.txt"));
             expect_not_regular(read_utf8_file_lossy(data / "plain.txt"));
             EXPECT_FALSE(for_each_line_from_end(data / "plain.txt", [](auto) { return true; }));
             EXPECT_FALSE(last_byte_not_newline(data / "plain.txt"));
             EXPECT_TRUE(platform::read_environment_file(data / "plain.txt").empty());
             EXPECT_FALSE(file_sha256_hex(data / "plain.txt"));
         }},
        {"file replaced through its temporary", "store.json.tmp",
         [](const fs::path& data) {
             const auto written = atomic_write(data / "store.json", AclHardening::None, "{}");
             ASSERT_TRUE(written) << written.error().text();
             EXPECT_EQ(test::read_file(data / "store.json"), "{}");
         },
         true},
        {"small log", "logs/update.log",
         [](const fs::path& data) { append_log_line(data / "logs", "update.log", "a line"); }},
        {"update attempt", "logs/" + std::string(update::UPDATE_ATTEMPT_FILE),
         [](const fs::path& data) {
             update::record_update_attempt(data / "logs", "1", "2", true);
             EXPECT_TRUE(update::read_update_attempt(data / "logs"));
         },
         true},
        {"session log written", "sessions/s.jsonl",
         [&](const fs::path& data) {
             const SessionLog log = session_log_open(sessions(data));
             record_status(log, "s", "opened");
             record_goal(log, "s", "a goal");
         }},
        {"session log read", "sessions/s.jsonl",
         [&](const fs::path& data) {
             EXPECT_FALSE(read_session_records(sessions(data), "s"));
             EXPECT_FALSE(summarize_session(sessions(data), "s"));
             EXPECT_FALSE(session_kind_label(sessions(data), "s"));
         }},
        {"session logs at start-up", "sessions/s.jsonl",
         [&](const fs::path& data) {
             const SessionLog log = session_log_open(sessions(data));
             EXPECT_EQ(prune_stale(log, AUDIT_RETENTION_DAYS), 0u);
             EXPECT_TRUE(recover_interrupted_sessions(log).empty());
         }},
        {"timeline over a session log", "sessions/s.jsonl",
         [&](const fs::path& data) {
             EXPECT_TRUE(operation_timeline(sessions(data), evidence(data), 0, 200).empty());
         }},
        {"actions log", "pwout/actions.jsonl",
         [&](const fs::path& data) {
             append_action(evidence(data), 5, json{{"script", "s"}});
             EXPECT_TRUE(read_actions(evidence(data), 50).empty());
             EXPECT_TRUE(operation_timeline(sessions(data), evidence(data), 0, 200).empty());
             EXPECT_EQ(prune_evidence(evidence(data), 1, 1ull << 50), EvidencePruned{});
         }},
        {"runs log", "runs/runs.jsonl",
         [&](const fs::path& data) {
             const auto id = append_run_begin(runs(data), "label", std::nullopt);
             ASSERT_FALSE(id);
             EXPECT_EQ(id.error().code, platform::NOT_REGULAR_FILE) << id.error().text();
             EXPECT_EQ(end_open_runs(runs(data), "restarted"), 0u);
             EXPECT_EQ(prune_runs_log(runs(data), 1, 1ull << 50), 0u);
             EXPECT_TRUE(read_runs_log(runs(data), 50).empty());
         }},
        {"known hosts", std::string(ssh::KNOWN_HOSTS_FILE),
         [](const fs::path& data) {
             const auto store = data / std::string(ssh::KNOWN_HOSTS_FILE);
             EXPECT_FALSE(ssh::load_known_hosts(store));
             EXPECT_TRUE(std::holds_alternative<ssh::HostKeyStoreUnreadable>(
                 ssh::check_host_key(store, "root@h:22", "key")));
         }},
        {"saved connections", "connections.json",
         [](const fs::path& data) {
             const terminal::SavedConnectionsStore store(data / "connections.json");
             EXPECT_TRUE(store.load_saved_connections().empty());
         }},
        {"secrets file", std::string(terminal::SECRETS_FILE_NAME),
         [](const fs::path& data) {
             EXPECT_FALSE(terminal::SecretsStore::in_data_dir(data).file_secret_get("host"));
         }},
        {"memory store", "memory/" + std::string(MEMORY_FILE_NAME),
         [](const fs::path& data) {
             const auto store = open_memory_store(data / "memory", MemoryLimits{});
             EXPECT_TRUE(memory_store_degraded(*store));
             EXPECT_FALSE(append_memory_lines(data / "memory", "{}"));
         }},
    };
}

TEST(AgentFiles, AFifoInPlaceOfAStoreOrLogIsRefusedAtOnce) {
    for (const Use& use : uses()) {
        SCOPED_TRACE(use.name);
        TempDir data;
        const Fifo fifo(data / use.file);
        without_waiting_on(fifo, [&] { use.run(data.path()); });
        EXPECT_EQ(fifo.intact(), !use.replaced);
    }
}

}  // namespace
}  // namespace tarnwick
