// The Windows build of the agent under wine, as a client on Linux meets it: tarnwick-agent.exe
// started from a portable install folder on a free loopback port, called on /mcp by the SDK
// client (node), and a second start on the same folder refused; what its OpenSSL reads
// through an SSH connection to a local sshd; which libraries it loads before its first line
// and whether one put beside it is loaded, and the manifest it carries; how it judges an
// install folder others may change; and that a machine folder another account keeps open
// holds no update back. Skipped when the Windows build or wine is not there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/machine_folder.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "support/agent_config.h"
#include "support/moved_aside.h"
#include "support/node_peer.h"
#include "support/other_account.h"
#include "support/output_reader.h"
#include "support/pe_imports.h"
#include "support/release_site.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

#ifndef TARNWICK_WINDOWS_AGENT
#error "TARNWICK_WINDOWS_AGENT must name the Windows build of the agent"
#endif
#ifndef TARNWICK_WINE_RUN
#error "TARNWICK_WINE_RUN must name the wine runner script"
#endif

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TOKEN(64, 'w');

/// Skips the test when there is no Windows build or no wine to run it.
#define REQUIRE_WINDOWS_AGENT_AND_WINE()                                                         \
    do {                                                                                         \
        if (!fs::exists(TARNWICK_WINDOWS_AGENT))                                                 \
            GTEST_SKIP() << "no Windows build at " << TARNWICK_WINDOWS_AGENT                     \
                         << " (scripts/test.sh builds it)";                                      \
        if (!platform::find_executable("wine64", std::nullopt) &&                                \
            !fs::exists("/usr/lib/wine/wine64"))                                                 \
            GTEST_SKIP() << "wine64 is not installed";                                           \
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh"; \
    } while (0)

/// Where the installs go: inside the wine prefix's drive C, which wine shows from its own
/// drive root, whatever folders lie above the prefix (wine shows a sticky folder such as /tmp
/// as one every account may delete from, whose folders the agent refuses to run from).
fs::path drive_c() {
    const char* prefix = std::getenv("WINEPREFIX");
    return (prefix ? fs::path(prefix) : fs::path(TARNWICK_SOURCE_DIR) / "build" / "wineprefix") /
           "drive_c";
}

fs::path installs_folder() {
    const fs::path folder = drive_c() / "tarnwick-wine-installs";
    fs::create_directories(folder);
    return folder;
}

/// The Windows agent from a portable install folder of its own (in `parent`) on a free
/// loopback port, run under wine, its output (wine's own messages among it) collected.
class WineAgent {
  public:
    explicit WineAgent(const fs::path& parent = installs_folder())
        : dir_(parent), port_(test::free_port()) {
        fs::copy_file(TARNWICK_WINDOWS_AGENT, dir_ / "tarnwick-agent.exe");
        fs::create_directories(dir_ / "etc");
        test::write_file(dir_ / "etc" / "config.yaml", test::portable_config(port_, TOKEN));
        options_.program = TARNWICK_WINE_RUN;
        options_.args = {(dir_ / "tarnwick-agent.exe").string()};
        options_.set_env("TARNWICK_NO_PAUSE", "1");
        options_.stdout_mode = platform::StdioMode::Pipe;
        options_.stderr_mode = platform::StdioMode::Stdout;
    }
    ~WineAgent() { stop(); }

    const fs::path& dir() const { return dir_.path(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
    platform::SpawnOptions& options() { return options_; }

    /// Starts the agent; false, with the output so far, when it did not come up.
    ::testing::AssertionResult start() {
        auto agent = platform::spawn(options_);
        if (!agent) return ::testing::AssertionFailure() << agent.error().text();
        agent_.emplace(std::move(*agent));
        reader_ = test::read_output_into(agent_->take_stdout(), mutex_, output_);
        // A cold wine prefix takes a while to come up.
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (!started() && std::chrono::steady_clock::now() < until &&
               !agent_->try_wait().value_or(1))
            std::this_thread::sleep_for(100ms);
        if (started()) return ::testing::AssertionSuccess();
        stop();
        return ::testing::AssertionFailure() << "the agent did not start under wine:\n" << output();
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

    void stop() {
        if (agent_) {
            (void)agent_->kill();
            (void)agent_->wait();
            agent_.reset();
        }
        if (reader_.joinable()) reader_.join();
    }

  private:
    bool started() { return output().find("Server started. Press Ctrl+C to stop.") != npos; }
    static constexpr auto npos = std::string::npos;

    test::TempDir dir_;
    unsigned short port_;
    platform::SpawnOptions options_;
    std::optional<platform::Child> agent_;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

TEST(WindowsAgentUnderWine, ServesTheSdkClient) {
    REQUIRE_WINDOWS_AGENT_AND_WINE();
    WineAgent agent;
    ASSERT_TRUE(agent.start());
    const fs::path dir = agent.dir();
    auto seen = [&] { return agent.output(); };
    auto& options = agent.options();

    const std::string url = agent.url();
    auto identity = test::last_json_line(test::run_node_script("mcp_identity.mjs", {url, TOKEN}));
    auto refused = test::last_json_line(test::run_node_script("mcp_identity.mjs", {url, "wrong"}));
    // A second agent on the same folder ends at start, before it reaches the configuration.
    auto second = platform::run_capture(options, 120s);
    agent.stop();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->exit_code, 1) << second->output;
    EXPECT_NE(second->output.find("is in use by another tarnwick-agent"), std::string::npos)
        << second->output;

    EXPECT_EQ(identity["serverVersion"], nlohmann::json({{"name", "tarnwick-agent"},
                                                         {"title", "Tarnwick Agent"},
                                                         {"version", "1.0.145"}}))
        << identity << "\n"
        << seen();
    EXPECT_EQ(identity["capabilities"], nlohmann::json({{"tools", {{"listChanged", false}}}}));
    EXPECT_NE(refused.value("error", "").find("unauthorized"), std::string::npos) << refused;
    // The agent found its configuration beside the executable and logged there.
    const std::string startup = test::read_file(dir / "logs" / "startup.log");
    EXPECT_NE(startup.find("=== tarnwick-agent 1.0.145 starting ==="), std::string::npos)
        << startup;
    EXPECT_NE(startup.find("child-reaper job: active — children die with the agent"),
              std::string::npos)
        << startup;
    // Its spill folder, made private in the shared temporary folder, was taken.
    EXPECT_EQ(seen().find("terminal spill files off"), std::string::npos) << seen();
}

/// The folder that OpenSSL in the Windows agent `binary` names after `label` ("OPENSSLDIR:
/// \"C:/x\"" in its version texts), none when the binary names none.
std::optional<std::string> openssl_folder(const std::string& binary, const std::string& label) {
    const std::string head = label + ": \"";
    const auto at = binary.find(head);
    if (at == std::string::npos) return std::nullopt;
    const auto end = binary.find('"', at + head.size());
    if (end == std::string::npos) return std::nullopt;
    return binary.substr(at + head.size(), end - at - head.size());
}

/// Whether Windows takes `path` as relative to the current drive, a place any user may make
/// on most drives: one slash or backslash first (two begin a UNC or device path), or a drive
/// letter and a colon without one after them.
bool drive_relative(std::string_view path) {
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (!path.empty() && slash(path[0])) return path.size() < 2 || !slash(path[1]);
    return path.size() >= 2 && path[1] == ':' && (path.size() == 2 || !slash(path[2]));
}

/// Every path the program handed to the system's conversion of DOS paths, in the order of
/// wine's file trace (`RtlDosPathNameToNtPathName_U_WithStatus (L"<path>",...`, its backslashes
/// and quotes escaped).
std::vector<std::string> converted_paths(std::string_view trace) {
    static constexpr std::string_view CALL = "RtlDosPathNameToNtPathName_U_WithStatus (L\"";
    std::vector<std::string> paths;
    for (auto at = trace.find(CALL); at != std::string_view::npos; at = trace.find(CALL, at)) {
        at += CALL.size();
        std::string path;
        while (at < trace.size() && trace[at] != '"') {
            if (trace[at] == '\\' && at + 1 < trace.size()) ++at;
            path.push_back(trace[at++]);
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

/// `path` as the Windows agent under wine names it: on the drive Z:, which is the root.
std::string windows_path(const fs::path& path) {
    // Wine names a path by drive C where it lies there, by drive Z (the filesystem's root)
    // elsewhere.
    const fs::path below_c = path.lexically_relative(drive_c());
    std::string text = !below_c.empty() && *below_c.begin() != ".." ? "C:/" + below_c.string()
                                                                    : "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// OpenSSL in the Windows agent reads no file where any user may put one: the folders it names
// are absolute, and through a first SSH key exchange it opens nothing by a path relative to
// the current drive (its folders, libssh's known-hosts files), and no configuration, not even
// one at OPENSSL_CONF, where OpenSSL looks first, naming a provider module to load.
TEST(WindowsAgentUnderWine, OpenSslReadsNoFileAUserCanPlant) {
    REQUIRE_WINDOWS_AGENT_AND_WINE();
    TARNWICK_REQUIRE_SSHD();
    const std::string binary = test::read_file(TARNWICK_WINDOWS_AGENT);
    for (const char* label : {"OPENSSLDIR", "ENGINESDIR", "MODULESDIR"}) {
        const auto folder = openssl_folder(binary, label);
        ASSERT_TRUE(folder) << label;
        EXPECT_FALSE(drive_relative(*folder)) << label << ": " << *folder;
    }

    test::Sshd sshd;
    WineAgent agent;
    // Outside the install folder, whose entries the start reads as it judges them.
    test::TempDir planted_dir;
    const fs::path planted = planted_dir.path();
    test::write_file(planted / "planted-provider.dll", "not a module");
    // A backslash escapes in a configuration: the module is named with slashes.
    std::string module = windows_path(planted / "planted-provider.dll");
    std::replace(module.begin(), module.end(), '\\', '/');
    test::write_file(planted / "openssl.cnf",
                     "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                     "planted = planted\n[planted]\nmodule = " +
                         module + "\nactivate = 1\n");
    agent.options()
        .set_env("OPENSSL_CONF", windows_path(planted / "openssl.cnf"))
        .set_env("WINEDEBUG", "trace+file");
    ASSERT_TRUE(agent.start());
    const std::size_t before = agent.output().size();
    const nlohmann::json calls =
        nlohmann::json::array({{"terminal_open",
                                {{"kind", "ssh"},
                                 {"target", "root@127.0.0.1:" + std::to_string(sshd.port())},
                                 {"key_path", windows_path(sshd.client_key())}}}});
    const std::string out =
        test::run_node_script("tool_calls.mjs", {agent.url(), TOKEN, calls.dump()}, 120s);
    const std::string trace = agent.output();
    agent.stop();
    const nlohmann::json answers = test::last_json_line(out).value("answers", nlohmann::json());
    ASSERT_EQ(answers.size(), 1u) << out.substr(0, 4000);
    EXPECT_FALSE(answers[0].value("isError", true)) << answers[0];
    EXPECT_TRUE(answers[0]["text"].is_string() &&
                answers[0]["text"].get<std::string>().starts_with("term-"))
        << answers[0];

    const auto during = converted_paths(std::string_view(trace).substr(before));
    ASSERT_FALSE(during.empty()) << "no file trace from wine";
    for (const auto& path : during) EXPECT_FALSE(drive_relative(path)) << path;
    for (const auto& path : converted_paths(trace)) {
        EXPECT_EQ(path.find("openssl.cnf"), std::string::npos) << path;
        EXPECT_EQ(path.find("planted-provider"), std::string::npos) << path;
    }
}

// Its own folders as the agent judges them: a portable install below a folder that every account
// may change (wine shows mode 0777 so) is refused, and as its data folder keeps the agent from
// starting, so the pending executable stays and nothing is run or registered; an install of its
// own that others may change is closed, the pending executable applied and the task registered.
// (Wine names the Unix owner as every file's owner and makes no junctions: those cases are the
// native tests'.)
TEST(WindowsAgentUnderWine, RunsNothingFromAnInstallOthersMayChange) {
    REQUIRE_WINDOWS_AGENT_AND_WINE();
    test::TempDir open(installs_folder());
    ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
    WineAgent agent(open.path());
    const fs::path exe = agent.dir() / "tarnwick-agent.exe";
    const auto size = fs::file_size(exe);
    test::write_file(agent.dir() / "tarnwick-agent.exe.new", "pending build");
    auto run = platform::run_capture(agent.options(), 120s);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 1) << run->output;
    const std::string said = "data folder " + windows_path(agent.dir()) + ": " +
                             windows_path(open.path()) +
                             ": other accounts may delete or rename what the folder holds; the "
                             "agent does not start";
    EXPECT_NE(run->output.find(said), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find(said), run->output.rfind(said)) << "said once";
    EXPECT_EQ(test::read_file(agent.dir() / "tarnwick-agent.exe.new"), "pending build");
    EXPECT_EQ(fs::file_size(exe), size);
    EXPECT_EQ(run->output.find("Register-ScheduledTask"), std::string::npos) << run->output;
    EXPECT_FALSE(fs::exists(agent.dir() / "logs")) << "nothing is written there";
}

TEST(WindowsAgentUnderWine, ClosesAnOwnInstallOthersMayChangeAndAppliesThePendingFile) {
    REQUIRE_WINDOWS_AGENT_AND_WINE();
    WineAgent agent;
    ASSERT_EQ(::chmod(agent.dir().c_str(), 0777), 0);
    test::write_file(agent.dir() / "tarnwick-agent.exe.new", "pending build");
    ASSERT_TRUE(agent.start());
    agent.stop();
    const std::string startup = test::read_file(agent.dir() / "logs" / "startup.log");
    EXPECT_NE(
        startup.find("data folder " + windows_path(agent.dir()) + ": closed to other accounts"),
        std::string::npos)
        << startup;
    EXPECT_EQ(startup.find("no code is run from it"), std::string::npos) << startup;
    // The system keeps a running program from being replaced, so the attempt is what shows.
    EXPECT_NE(startup.find("self-heal: CRITICAL half-swap recovery FAILED: cannot apply " +
                           windows_path(agent.dir() / "tarnwick-agent.exe.new")),
              std::string::npos)
        << startup;
    EXPECT_NE(startup.find("self-heal: Register-ScheduledTask TarnwickAgent"), std::string::npos)
        << startup;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The libraries the system loads from its own folder whatever lies beside a program: Windows 10's
// and 11's known libraries (the KnownDLLs list), and ntdll, which every process has loaded before
// its program.
const std::set<std::string> KNOWN_LIBRARIES = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",
    "user32.dll",   "wldap32.dll",  "ws2_32.dll",   "ntdll.dll",
};

// Every library the agent names in its import table, which the system loads before its first
// line runs, is a known library: none comes from the install folder, where a library put while
// the folder was open would run with the agent's rights.
TEST(WindowsAgentImports, NamesKnownLibrariesAlone) {
    if (!fs::exists(TARNWICK_WINDOWS_AGENT))
        GTEST_SKIP() << "no Windows build at " << TARNWICK_WINDOWS_AGENT;
    const auto imported = test::pe_imported_libraries(test::read_file(TARNWICK_WINDOWS_AGENT));
    ASSERT_TRUE(imported) << "no import table read from " << TARNWICK_WINDOWS_AGENT;
    std::set<std::string> names;
    for (const auto& name : *imported) names.insert(lower(name));
    EXPECT_TRUE(names.contains("kernel32.dll")) << "the import table as read";
    for (const auto& name : *imported)
        EXPECT_TRUE(KNOWN_LIBRARIES.contains(lower(name)))
            << name << " is no known library: it would be loaded from beside the agent first";
}

// Libraries planted beside the agent under the names of the system libraries it uses that are
// not known ones are never loaded, neither at start nor when it serves a client; the system's
// own are, from the system folder. Wine is told to prefer a library found on the search path
// over its own, as Windows does.
TEST(WindowsAgentUnderWine, LoadsNoLibraryPlantedBesideIt) {
    REQUIRE_WINDOWS_AGENT_AND_WINE();
    const auto compiler = platform::find_executable("x86_64-w64-mingw32-gcc", std::nullopt);
    ASSERT_TRUE(compiler) << "x86_64-w64-mingw32-gcc missing: scripts/test-windows.sh installs it";
    const std::vector<std::string> planted = {"CRYPT32.dll", "IPHLPAPI.DLL", "MSWSOCK.dll",
                                              "bcrypt.dll",  "Secur32.dll",  "USERENV.dll"};
    WineAgent agent;
    const fs::path built = agent.dir() / "planted-build" / "planted.dll";
    fs::create_directories(built.parent_path());
    auto compiled = platform::run_capture(
        *compiler,
        {"-shared", "-s", "-o", built.string(),
         std::string(TARNWICK_SOURCE_DIR) + "/tests/integration/planted_library/planted_library.c"},
        60s);
    ASSERT_TRUE(compiled && compiled->exit_code == 0)
        << (compiled ? compiled->output : compiled.error().text());
    for (const auto& name : planted) fs::copy_file(built, agent.dir() / name);
    agent.options()
        .set_env("WINEDEBUG", "+loaddll")
        .set_env("WINEDLLOVERRIDES",
                 "mscoree,mshtml=;crypt32,iphlpapi,mswsock,bcrypt,secur32,"
                 "userenv=n,b");
    // A planted library that is loaded may end the agent at start: what it left is said below.
    const bool started = agent.start();
    EXPECT_TRUE(started) << "the agent did not start under wine";
    if (started) {
        const auto identity =
            test::last_json_line(test::run_node_script("mcp_identity.mjs", {agent.url(), TOKEN}));
        EXPECT_EQ(identity["serverVersion"].value("name", ""), "tarnwick-agent") << identity;
    }
    const std::string trace = lower(agent.output());
    agent.stop();

    // Wine's trace names each library it loads by its path, backslashes doubled.
    const auto trace_path = [](const std::string& windows) {
        std::string out;
        for (char c : lower(windows)) {
            out.push_back(c);
            if (c == '\\') out.push_back(c);
        }
        return "loaded l\"" + out + "\"";
    };
    for (const auto& name : planted) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(agent.dir() / (name + ".loaded"))) << "the planted one ran";
        const std::string beside = trace_path(windows_path(agent.dir() / name));
        EXPECT_FALSE(trace.contains(beside)) << beside;
    }
    // What serving a client needs came from the system folder.
    for (const char* used : {"mswsock.dll", "bcrypt.dll"}) {
        const std::string system = trace_path(std::string("C:\\windows\\system32\\") + used);
        EXPECT_TRUE(trace.contains(system)) << system;
    }
}

// The agent carries its application manifest where the system reads a program's (resource 1 of
// type RT_MANIFEST): without one, a ".local" folder beside it would redirect every library it
// loads that is not a known one, whatever path it names the library by.
TEST(WindowsAgentManifest, IsResourceOneAndAsksForNoMoreThanItsStarter) {
    if (!fs::exists(TARNWICK_WINDOWS_AGENT))
        GTEST_SKIP() << "no Windows build at " << TARNWICK_WINDOWS_AGENT;
    const auto manifest =
        test::pe_resource(test::read_file(TARNWICK_WINDOWS_AGENT), test::PE_RESOURCE_MANIFEST, 1);
    ASSERT_TRUE(manifest) << "no manifest resource in " << TARNWICK_WINDOWS_AGENT;
    EXPECT_NE(manifest->find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos)
        << *manifest;
    // Windows 10 and 11, 8.1, 8 and 7.
    for (const char* os :
         {"8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
          "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"})
        EXPECT_NE(manifest->find(std::string("<supportedOS Id=\"{") + os + "}\"/>"),
                  std::string::npos)
            << os;
}

/// Under wine the machine-wide program-data folder is the prefix's own: wine names it for every
/// program, whatever its environment says. The agent's machine folder there is another
/// account's while this lives: made by that account (uid 65534) before the agent's start,
/// holding a fresh busy marker of its own; what was there before, and what the agent makes
/// beside it, are taken away at its end.
class ForeignMachineFolder {
  public:
    ForeignMachineFolder() {
        clear();
        fs::create_directories(folder_);
        test::write_file(folder_ / "update-busy", "");
        for (const fs::path& path : {folder_, folder_ / "update-busy"}) {
            EXPECT_EQ(::lchown(path.c_str(), test::NOBODY_UID, test::NOBODY_UID), 0) << path;
            EXPECT_EQ(::chmod(path.c_str(), 0777), 0) << path;
        }
    }
    ~ForeignMachineFolder() { clear(); }

    static fs::path place() { return drive_c() / "ProgramData"; }
    const fs::path& folder() const { return folder_; }

    /// The entries beside the folder whose names begin with its own and `joint`.
    std::vector<fs::path> beside(std::string_view joint) const {
        std::vector<fs::path> found;
        const std::string head = "TarnwickAgent" + std::string(joint);
        for (const auto& entry : fs::directory_iterator(place()))
            if (entry.path().filename().string().starts_with(head)) found.push_back(entry.path());
        return found;
    }

  private:
    void clear() const {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        for (std::string_view joint :
             {platform::MACHINE_FOLDER_PRIVATE, platform::MACHINE_FOLDER_ASIDE})
            for (const auto& path : beside(joint)) fs::remove_all(path, ec);
    }

    fs::path folder_ = place() / "TarnwickAgent";
};

// An update is held back by nothing another account does in the machine-wide program-data
// folder: with the agent's machine folder made by another account before the first start and
// kept open by a program of that account without sharing deletion, so that it can be neither
// moved aside nor used, the start makes a private folder of the agent's beside it and says so,
// and agent_update through a local release site goes ahead; the other account's folder and
// its marker are left as they are.
TEST(WindowsAgentUnderWine, AMachineFolderAnotherAccountKeepsOpenHoldsNoUpdateBack) {
    REQUIRE_WINDOWS_AGENT_AND_WINE();
    const auto compiler = platform::find_executable("x86_64-w64-mingw32-gcc", std::nullopt);
    ASSERT_TRUE(compiler) << "x86_64-w64-mingw32-gcc missing: scripts/test-windows.sh installs it";
    WineAgent agent;
    const fs::path holder = agent.dir() / "holder-build" / "folder_holder.exe";
    fs::create_directories(holder.parent_path());
    auto compiled = platform::run_capture(
        *compiler,
        {"-s", "-o", holder.string(),
         std::string(TARNWICK_SOURCE_DIR) + "/tests/integration/folder_holder/folder_holder.c"},
        60s);
    ASSERT_TRUE(compiled && compiled->exit_code == 0)
        << (compiled ? compiled->output : compiled.error().text());
    test::ReleaseSite site;
    ASSERT_TRUE(test::offer_release(site, TARNWICK_WINDOWS_AGENT, TARNWICK_NEXT_VERSION,
                                    "tarnwick-agent.exe"));
    const fs::path config = agent.dir() / "etc" / "config.yaml";
    test::write_file(config, test::with_update_channel(test::read_file(config), site.base()));
    // The npm registry is asked through a proxy that refuses at once: the release comes from
    // the local site alone.
    agent.options().set_env("https_proxy", "http://127.0.0.1:" + std::to_string(test::free_port()));

    ForeignMachineFolder theirs;
    platform::SpawnOptions hold;
    hold.program = TARNWICK_WINE_RUN;
    hold.args = {holder.string(), windows_path(theirs.folder())};
    hold.stdout_mode = platform::StdioMode::Pipe;
    hold.stderr_mode = platform::StdioMode::Stdout;
    auto holding = platform::spawn(hold);
    ASSERT_TRUE(holding) << holding.error().text();
    std::mutex mutex;
    std::string held_output;
    std::thread reader = test::read_output_into(holding->take_stdout(), mutex, held_output);
    struct EndHolder {
        platform::Child& child;
        std::thread& reader;
        ~EndHolder() {
            (void)child.kill();
            (void)child.wait();
            if (reader.joinable()) reader.join();
        }
    } end_holder{*holding, reader};
    const auto said_held = [&] {
        std::lock_guard lock(mutex);
        return held_output.find("held") != std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!said_held() && std::chrono::steady_clock::now() < until &&
           !holding->try_wait().value_or(1))
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(said_held()) << held_output;

    ASSERT_TRUE(agent.start());
    // Made at the start, before any update asked for it.
    const auto stead = theirs.beside(platform::MACHINE_FOLDER_PRIVATE);
    EXPECT_EQ(stead.size(), 1u);
    const std::string startup = test::read_file(agent.dir() / "logs" / "startup.log");
    EXPECT_NE(startup.find(windows_path(theirs.folder()) + ": "), std::string::npos) << startup;
    for (const auto& folder : stead)
        EXPECT_NE(startup.find("the busy marker goes to a folder of the agent's own: " +
                               windows_path(folder)),
                  std::string::npos)
            << startup;

    const nlohmann::json calls =
        nlohmann::json::array({{"agent_update", nlohmann::json::object()}});
    const auto out = test::last_json_line(
        test::run_node_script("tool_calls.mjs", {agent.url(), TOKEN, calls.dump()}, 120s));
    const auto answers = out.value("answers", nlohmann::json::array());
    ASSERT_EQ(answers.size(), 1u) << out << "\n" << agent.output();
    const auto& answer = answers[0]["text"];
    EXPECT_TRUE(answer.is_object() && answer.value("status", "") == "upgrading") << answer;
    const auto fetched = [&] {
        const auto requests = site.requests();
        return std::find(requests.begin(), requests.end(), "/release.tgz") != requests.end();
    };
    const auto fetch_until = std::chrono::steady_clock::now() + 60s;
    while (!fetched() && std::chrono::steady_clock::now() < fetch_until)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fetched()) << agent.output();
    agent.stop();

    // The other account's folder stayed where it was, as it was, and no other was made.
    EXPECT_EQ(test::names_in(theirs.folder()), std::vector<fs::path>{"update-busy"});
    EXPECT_TRUE(theirs.beside(platform::MACHINE_FOLDER_ASIDE).empty());
    EXPECT_EQ(theirs.beside(platform::MACHINE_FOLDER_PRIVATE), stead);
}

}  // namespace
}  // namespace tarnwick
