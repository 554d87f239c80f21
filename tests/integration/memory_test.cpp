// The memory tools of the built agent over MCP with the SDK client: a save full of secrets
// that reach the store file cleaned, search, update, delete and restore, the export, two
// updates sent at once that both survive a restart, a deeply nested JSON content, credential
// lines inside the string values of a JSON content, quoted keys in plain text and in a JSON
// document held in a string, and a store file that cannot be read; and saves in flight at
// repeated stops of the released agent, each answered with what was done.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "files/text_file.h"
#include "support/agent_install.h"
#include "support/node_peer.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentInstall;

json run_memory_client(AgentInstall& agent, const std::string& mode) {
    const json out = test::last_json_line(
        test::run_node_script("memory_tools.mjs", {agent.url(), test::AGENT_TOKEN, mode}));
    EXPECT_TRUE(out.is_object());
    EXPECT_FALSE(out.contains("fatal")) << out.dump(2);
    return out;
}

void start(AgentInstall& agent) {
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
}

void stop(AgentInstall& agent) {
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), std::optional<int>(0));
}

TEST(MemoryOverMcp, ASavedRecordIsCleanedFoundChangedRestoredAndExported) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    start(agent);
    const json out = run_memory_client(agent, "store");

    std::vector<std::string> memory_tools;
    for (const auto& name : out["tools"])
        if (name.get<std::string>().starts_with("memory_")) memory_tools.push_back(name);
    EXPECT_EQ(memory_tools,
              (std::vector<std::string>{"memory_save", "memory_search", "memory_list",
                                        "memory_update", "memory_delete", "memory_export"}));

    ASSERT_EQ(out["save"]["ok"], true) << out["save"];
    const std::string id = out["save"]["id"];
    EXPECT_TRUE(id.starts_with("m-")) << id;

    const fs::path file = agent.dir() / "memory" / "memory.jsonl";
    const std::string stored = test::read_file(file);
    for (const std::string secret :
         {"hunter2", "secretKeyBody", "ghp_abcdefghijklmnopqrstuvwxyz0123", "MIIEpAIBAAKCAQEA"})
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;
    const json first = json::parse(split_lines(stored).at(1));
    EXPECT_EQ(first["content"],
              "How to deploy to staging.\npassword=<redacted>\n<redacted private key block>\n"
              "token <redacted>\nDone.");

    ASSERT_EQ(out["search"]["results"].size(), 1u) << out["search"];
    EXPECT_EQ(out["search"]["results"][0]["id"], id);
    EXPECT_EQ(out["search"]["results"][0]["content"], first["content"]);
    EXPECT_EQ(out["miss"], json::parse(R"({"ok":true,"results":[]})"));

    EXPECT_EQ(out["update"], (json{{"id", id}, {"ok", true}}));
    EXPECT_EQ(out["delete"], (json{{"deleted", true}, {"id", id}, {"ok", true}}));
    EXPECT_EQ(out["hidden"]["results"], json::array());
    EXPECT_EQ(out["restore"], (json{{"id", id}, {"ok", true}}));
    EXPECT_EQ(out["export"]["lines"], 1);
    EXPECT_EQ(json::parse(out["export"]["export"].get<std::string>())["title"],
              "Deploy notes (checked)");

    EXPECT_EQ(out["both"], json::array({{{"id", id}, {"ok", true}}, {{"id", id}, {"ok", true}}}));
    const json& listed = out["list"]["results"].at(0);
    EXPECT_EQ(listed["title"], "Concurrent title");
    EXPECT_EQ(listed["tags"], json({"first", "second"}));
    EXPECT_EQ(listed["deleted"], false);
    stop(agent);

    // Both changes are what the file holds last for the id.
    start(agent);
    const json again = run_memory_client(agent, "list");
    ASSERT_EQ(again["list"]["results"].size(), 1u) << again;
    EXPECT_EQ(again["list"]["results"][0]["title"], "Concurrent title");
    EXPECT_EQ(again["list"]["results"][0]["tags"], json({"first", "second"}));
    stop(agent);
}

// However deep a JSON content nests, its secrets are taken out before it is stored.
TEST(MemoryOverMcp, ADeeplyNestedJsonContentIsCleanedLikeAnyOther) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    start(agent);
    const json out = run_memory_client(agent, "deep");
    ASSERT_EQ(out["save"]["ok"], true) << out["save"];
    const std::string nested =
        std::string(200, '[') + R"({"password":"<redacted>","user":"bob"})" + std::string(200, ']');
    const std::string stored = test::read_file(agent.dir() / "memory" / "memory.jsonl");
    EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
    EXPECT_EQ(json::parse(split_lines(stored).at(1))["content"], nested);
    const std::string exported = out["export"]["export"].get<std::string>();
    EXPECT_EQ(exported.find("hunter2"), std::string::npos) << exported;
    EXPECT_EQ(json::parse(exported)["content"], nested);
    stop(agent);
}

// A string value of a JSON content is cleaned as the same text saved on its own would be, at
// any depth: the store file and the export hold the names, never the credentials.
TEST(MemoryOverMcp, CredentialLinesInsideJsonStringValuesAreCleaned) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent(test::RELEASE_AGENT);
    start(agent);
    const json out = run_memory_client(agent, "strings");
    ASSERT_EQ(out["save"]["ok"], true) << out["save"];
    const std::string cleaned =
        R"({"cfg":"password=<redacted>","nested":)" + std::string(50, '[') +
        R"({"env":"A=1\nDB_PASSWORD=<redacted>\n","note":"Authorization: <redacted>"})" +
        std::string(50, ']') + "}";
    const std::string stored = test::read_file(agent.dir() / "memory" / "memory.jsonl");
    const std::string exported = out["export"]["export"].get<std::string>();
    for (const std::string& text : {stored, exported}) {
        for (const char* secret : {"hunterB2", "tokB2secret0123", "pwB2secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_EQ(json::parse(split_lines(stored).at(1))["content"], cleaned);
    EXPECT_EQ(json::parse(exported)["content"], cleaned);
    stop(agent);
}

// The content of each record line of a store file or an export, by title.
std::map<std::string, std::string> contents_by_title(std::string_view text) {
    std::map<std::string, std::string> out;
    for (const auto line : split_lines(text)) {
        const json record = json::parse(line);
        if (record.contains("title"))
            out[record["title"].get<std::string>()] = record["content"].get<std::string>();
    }
    return out;
}

// A quoted sensitive key loses its quoted value only, in plain text and in a JSON document
// held in a JSON string: the store file and the export hold no credential, and the JSON
// still reads as JSON.
TEST(MemoryOverMcp, QuotedKeysLoseTheirValuesAndTheJsonStaysWhole) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent(test::RELEASE_AGENT);
    start(agent);
    const json out = run_memory_client(agent, "quoted");
    ASSERT_EQ(out["text"]["ok"], true) << out["text"];
    ASSERT_EQ(out["json"]["ok"], true) << out["json"];
    const std::string stored = test::read_file(agent.dir() / "memory" / "memory.jsonl");
    const std::string exported = out["export"]["export"].get<std::string>();
    for (const std::string& text : {stored, exported}) {
        for (const char* secret : {"hunterZ1", "keyZ1secret", "pyZ1secret", "jsonZ1secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    for (const auto& contents : {contents_by_title(stored), contents_by_title(exported)}) {
        const std::string& text = contents.at("quoted text");
        EXPECT_EQ(text,
                  "note {\"password\":\"<redacted>\"} end\n"
                  "{\"user\":\"bob\",\"api_key\":\"<redacted>\",\"n\":1}\n"
                  "py {'api_key': '<redacted>'}");
        EXPECT_EQ(json::parse(split_lines(text).at(1)),
                  (json{{"api_key", "<redacted>"}, {"n", 1}, {"user", "bob"}}));
        const json document = json::parse(contents.at("quoted json"));
        EXPECT_EQ(document["n"], 1);
        EXPECT_EQ(json::parse(document["cfg"].get<std::string>()),
                  (json{{"password", "<redacted>"}, {"user", "bob"}}));
    }
    stop(agent);
}

TEST(MemoryOverMcp, AStoreFileThatCannotBeReadIsNeverTakenForAnEmptyStore) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    // A folder where the file belongs cannot be read as a file, not even by an administrator.
    const fs::path file = agent.dir() / "memory" / "memory.jsonl";
    fs::create_directories(file);
    start(agent);
    EXPECT_TRUE(agent.wait_for_output("treating the store as DEGRADED, not empty"))
        << agent.output();
    const json out = run_memory_client(agent, "degraded");
    for (const auto* reply : {"search", "list", "export"}) {
        EXPECT_EQ(out[reply]["ok"], false) << reply;
        EXPECT_TRUE(out[reply]["error"].get<std::string>().starts_with(
            "the memory store could NOT be read at startup -- this is NOT an empty store."))
            << out[reply];
    }
    EXPECT_EQ(out["save"],
              (json{{"error", "the record could not be written to disk; it was NOT saved"},
                    {"hint", "check free space and that the memory directory is writable"},
                    {"ok", false}}));
    stop(agent);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::is_empty(file));
}

/// The titles of the records in the store file `file`.
std::set<std::string> stored_titles(const fs::path& file) {
    std::set<std::string> titles;
    const std::string text = test::read_file(file);
    for (const auto& line : split_lines(text)) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("title") && record["title"].is_string())
            titles.insert(record["title"].get<std::string>());
    }
    return titles;
}

/// The size of `file`; 0 when it is missing.
std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

/// Waits until `file` has grown to `size` bytes; whether it has.
bool grown_to(const fs::path& file, std::uintmax_t size) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (size_of(file) < size && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return size_of(file) >= size;
}

// Owner saves from many clients at once, the released agent stopped with Ctrl+C while they
// run, three times over: every save answered as saved is in the store, and no save answered
// as not saved (cut off by the stop) is.
TEST(MemoryOverMcp, SavesInFlightAtAStopAreAnsweredWithWhatWasDone) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    constexpr int STOPS = 3;
    constexpr std::uintmax_t CLIENTS = 32;
    constexpr std::uintmax_t CONTENT_BYTES = 32 * 1024;
    // Saves made before each stop: the stop comes while the clients save at full pace.
    constexpr std::uintmax_t SAVES_BEFORE_STOP = 40;
    AgentInstall agent(test::RELEASE_AGENT,
                       "memory:\n  max_entries: 1000000\n  max_bytes: 1000000000\n");
    const fs::path file = agent.dir() / "memory" / "memory.jsonl";
    std::set<std::string> saved;
    std::map<std::string, std::string> failed;
    std::size_t unanswered = 0;
    for (int round = 1; round <= STOPS; ++round) {
        SCOPED_TRACE(round);
        start(agent);
        const std::uintmax_t before = size_of(file);
        auto saving = std::async(std::launch::async, [&agent, round] {
            return test::last_json_line(test::run_node_script(
                "save_loop.mjs",
                {agent.url(), test::AGENT_TOKEN, std::to_string(CLIENTS),
                 "round" + std::to_string(round), std::to_string(CONTENT_BYTES), "30"},
                std::chrono::seconds(120)));
        });
        ASSERT_TRUE(grown_to(file, before + SAVES_BEFORE_STOP * CONTENT_BYTES));
        stop(agent);
        const json out = saving.get();
        ASSERT_FALSE(out.contains("fatal")) << out.dump().substr(0, 2000);
        for (const auto& title : out["saved"]) saved.insert(title.get<std::string>());
        for (const auto& entry : out["failed"])
            failed[entry[0].get<std::string>()] = entry[1].get<std::string>();
        unanswered += out["unanswered"].size();
    }
    std::cout << "saves answered as saved: " << saved.size() << ", as not saved: " << failed.size()
              << ", unanswered: " << unanswered << "\n";

    const std::set<std::string> kept = stored_titles(file);
    std::size_t lost = 0;
    std::size_t stored_anyway = 0;
    for (const auto& title : saved)
        if (!kept.contains(title) && ++lost <= 5) ADD_FAILURE() << title << " saved, not kept";
    for (const auto& [title, text] : failed)
        if (kept.contains(title) && ++stored_anyway <= 5)
            ADD_FAILURE() << title << " answered " << text << ", and kept";
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(stored_anyway, 0u);
    // Each round's saves but the last of each client were answered before its stop.
    EXPECT_GE(saved.size(), STOPS * (SAVES_BEFORE_STOP - CLIENTS));
}

}  // namespace
}  // namespace tarnwick
