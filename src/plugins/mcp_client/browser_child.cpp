// The browser MCP child's command line, the desktop DevTools probe (the owner's view only, given
// out through the agent's relay) and the plain-http host test.
#include "plugins/mcp_client/browser_child.h"

#include <mutex>
#include <set>

#include <spdlog/logger.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "doors/helper_temp.h"
#include "files/logging.h"
#include "files/paths.h"
#include "life/test_hooks.h"
#include "platform/peer_account.h"
#include "platform/process_info.h"
#include "plugins/playwright/desktop_relay.h"
#include "plugins/playwright/node_confinement.h"
#include "text/text.h"

namespace tarnwick {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool is_ipv4_part(std::string_view part, unsigned& value) {
    if (part.empty() || part.size() > 3) return false;
    value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 255;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The view ports that another account's listener held at the last look: its notice is logged
// once each time one appears, not on every look.
std::mutex g_foreign_ports_mutex;
std::set<std::uint16_t> g_foreign_ports;

// Whether the desktop view's port is held by the owner's listener, read from the socket
// tables without connecting.
bool desktop_port_owned() {
    return note_desktop_port_listener(
        platform::loopback_listener_owner(DESKTOP_CDP_PORT, asio::ip::address_v4::loopback(),
                                          platform::ListenerRule::DeviceOwnerOrConsoleUser));
}

}  // namespace

fs::path playwright_dir(const fs::path& components) {
    return (components.empty() ? components_dir() : components) / "playwright";
}

fs::path playwright_node_path(const fs::path& pw_dir) {
    return pw_dir / (std::string("node") + std::string(platform::EXE_SUFFIX));
}

fs::path playwright_mcp_cli(const fs::path& pw_dir) {
    return pw_dir / "node_modules" / "@playwright" / "mcp" / "cli.js";
}

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code result = asio::error::timed_out;
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&](const boost::system::error_code& ec) { result = ec; });
    io.run_for(timeout);
    boost::system::error_code ignored;
    socket.close(ignored);
    return !result;
}

bool note_desktop_port_listener(platform::ListenerOwner owner, std::uint16_t port) {
    bool appeared = false;
    {
        std::lock_guard lock(g_foreign_ports_mutex);
        if (owner == platform::ListenerOwner::Other)
            appeared = g_foreign_ports.insert(port).second;
        else
            g_foreign_ports.erase(port);
    }
    if (appeared)
        component_logger("playwright")
            ->warn(
                "desktop view: 127.0.0.1:{} is held by a program that does not run as the "
                "device's owner; the browser tools do not attach to it",
                port);
    return owner == platform::ListenerOwner::Owner;
}

bool desktop_cdp_attached() {
    return desktop_port_owned() &&
           loopback_port_accepts(DESKTOP_CDP_PORT, DESKTOP_CDP_PROBE_TIMEOUT) &&
           desktop_port_owned();
}

std::optional<std::string> desktop_cdp_endpoint() {
    if (!desktop_cdp_attached()) return std::nullopt;
    return desktop_view_relay_endpoint();
}

std::optional<std::pair<fs::path, fs::path>> playwright_mcp_command(const fs::path& components) {
    const fs::path pw = playwright_dir(components);
    std::optional<fs::path> node = registry_node_path();
    if (!node && path_exists(playwright_node_path(pw))) node = playwright_node_path(pw);
    if (!node) return std::nullopt;
    fs::path entry = playwright_mcp_cli(pw);
    if (!path_exists(*node) || !path_exists(entry)) return std::nullopt;
    return std::pair{std::move(*node), std::move(entry)};
}

std::vector<std::string> playwright_mcp_args(const std::optional<std::string>& cdp_endpoint,
                                             const fs::path& output_dir) {
    std::vector<std::string> args;
    if (cdp_endpoint) {
        args = {"--cdp-endpoint", *cdp_endpoint};
    } else {
        args = {"--headless", "--browser", "chromium"};
    }
    args.emplace_back("--ignore-https-errors");
    args.emplace_back("--output-dir");
    args.push_back(output_dir.string());
    return args;
}

std::expected<platform::SpawnOptions, CommandError> browser_mcp_child_command(
    const fs::path& components, const fs::path& output_dir, const fs::path& temp_dir) {
    const auto node_override = test_hook_env("TARNWICK_TEST_STDIO_NODE");
    const auto entry_override = test_hook_env("TARNWICK_TEST_STDIO_ENTRY");
    platform::SpawnOptions options;
    if (node_override && entry_override) {
        options.program = *node_override;
        options.arg(*entry_override);
    } else if (auto found = playwright_mcp_command(components)) {
        options.program = found->first.string();
        options.road = platform::ProgramRoad::Agent;
        options.arg(found->second.string());
    } else {
        return std::unexpected(
            CommandError(CommandError::Internal{std::string(BUNDLED_PLAYWRIGHT_MISSING)}));
    }
    options.set_env(std::string(PLAYWRIGHT_MCP_PING_TIMEOUT_VAR), "0");
    const fs::path out = output_dir.empty() ? pwout_dir() : output_dir;
    if (!entry_override) {
        std::error_code ignored;
        fs::create_directories(out, ignored);
        for (auto& arg : playwright_mcp_args(desktop_cdp_endpoint(), out))
            options.arg(std::move(arg));
    }
    // The installed server runs confined to its component; a test's own server (both
    // overrides) brings modules of its own.
    if (!(node_override && entry_override))
        if (auto confined = confine_node_child(options, {components, out}); !confined)
            return std::unexpected(CommandError(CommandError::Internal{confined.error().text()}));
    if (auto made =
            make_helper_child_private(options, temp_dir.empty() ? helper_temp_dir() : temp_dir);
        !made)
        return std::unexpected(CommandError(CommandError::Internal{made.error().text()}));
    options.stdin_mode = platform::StdioMode::Pipe;
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Inherit;
    return options;
}

bool mcp_url_host_allowed(std::string_view raw) {
    std::string host(trim_unicode(raw));
    if (host.empty()) return false;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    if (ends_with(host, ".local") || ends_with(host, ".local.")) return true;

    unsigned parts[4];
    std::size_t count = 0;
    std::string_view rest = host;
    for (;;) {
        const auto dot = rest.find('.');
        const auto part = rest.substr(0, dot);
        if (count == 4 || !is_ipv4_part(part, parts[count])) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (count != 4) return false;
    return parts[0] == 10 || parts[0] == 127 || (parts[0] == 169 && parts[1] == 254) ||
           (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

}  // namespace tarnwick
