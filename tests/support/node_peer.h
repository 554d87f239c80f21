// Running the pinned node peers of the integration tests (tests/peers) and reading the one
// JSON line each script prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

#ifndef TARNWICK_PEERS_DIR
#error "TARNWICK_PEERS_DIR must name the folder of the node test peers"
#endif

namespace tarnwick::test {

inline std::filesystem::path peers_dir() {
    return TARNWICK_PEERS_DIR;
}

/// True when node and every peer package that peers/package.json names are there
/// (scripts/setup.sh installs them).
inline bool node_peers_installed() {
    if (!platform::find_executable("node", std::nullopt)) return false;
    std::ifstream in(peers_dir() / "package.json");
    const auto manifest = nlohmann::json::parse(in, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("dependencies")) return false;
    for (const auto& [name, version] : manifest["dependencies"].items()) {
        if (!std::filesystem::exists(peers_dir() / "node_modules" / name / "package.json")) {
            return false;
        }
    }
    return true;
}

/// The last line of `output` that parses as a JSON object (null when none does).
inline nlohmann::json last_json_line(const std::string& output) {
    std::stringstream lines(output);
    std::string line;
    nlohmann::json found;
    while (std::getline(lines, line)) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object()) found = std::move(parsed);
    }
    return found;
}

/// Runs `node <peers>/<script> args...` to its end (bounded by `timeout`) and returns what it
/// printed on standard output and standard error together.
inline std::string run_node_script(const std::string& script, std::vector<std::string> args,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    args.insert(args.begin(), (peers_dir() / script).string());
    platform::SpawnOptions options;
    options.program = "node";
    options.args = std::move(args);
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Stdout;
    options.stdin_mode = platform::StdioMode::Null;
    auto run = platform::run_capture(std::move(options), timeout);
    if (!run) return "run failed: " + run.error().message;
    return run->output;
}

}  // namespace tarnwick::test
