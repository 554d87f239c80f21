// The browser side as the bridge uses it: the test overrides of the child and the plain-http
// host policy.
#include "plugins/mcp_client/launch.h"

#include <algorithm>
#include <charconv>

#include "test_hooks.h"
#include "text.h"

namespace tarnwick {

// Prepares the start options of a browser child process and decides, from spelling alone, which
// hosts a plain-http URL may name. The two jobs share no state. The host check resolves nothing:
// it compares a few names and reads dotted numbers, so a public-looking name is refused even if it
// would resolve to a private address.
std::expected<platform::SpawnOptions, CommandError> bridge_child_command() {
    auto node = test_hook_env("TARNWICK_TEST_STDIO_NODE");
    auto entry = test_hook_env("TARNWICK_TEST_STDIO_ENTRY");
    if (!node || !entry) {
        return std::unexpected(CommandError(CommandError::Internal{
            "bundled playwright not found (components/playwright/) — run the installer"}));
    }
    platform::SpawnOptions options;
    options.program = *node;
    options.args = {*entry};
    options.set_env("PLAYWRIGHT_MCP_PING_TIMEOUT_MS", "0");
    options.stderr_mode = platform::StdioMode::Inherit;
    return options;
}

bool bridge_url_host_allowed(std::string_view raw) {
    std::string host(trim_unicode(raw));
    if (host.empty()) return false;
    std::transform(host.begin(), host.end(), host.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (host == "localhost" || host == "::1" || host == "[::1]" || host.ends_with(".local") ||
        host.ends_with(".local.")) {
        return true;
    }
    // Four parts are required: the first three must end at a dot and the last must not, so both
    // "10.0.0" and "10.0.0.1.5" are refused.
    unsigned parts[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const auto dot = host.find('.', start);
        const auto end = i < 3 ? dot : host.size();
        if ((i < 3 && dot == std::string::npos) || (i == 3 && dot != std::string::npos))
            return false;
        const auto piece = std::string_view(host).substr(start, end - start);
        if (piece.empty() || piece.size() > 3 ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        // The checks above leave one to three digits, so this parse succeeds with at most 999 and
        // the range test below reads a set value.
        std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        if (parts[i] > 255) return false;
        start = end + 1;
    }
    return parts[0] == 10 || parts[0] == 127 || (parts[0] == 169 && parts[1] == 254) ||
           (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

bool bridge_desktop_attached() {
    return false;
}

}  // namespace tarnwick
