// SSH targets, host brackets and shell labels.
#include "tools/terminal/targets.h"

#include <limits>
#include <vector>

#include "text/text.h"

namespace tarnwick::terminal {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A port text as an unsigned 16-bit decimal: an optional "+", then digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // A lone "+" is empty once its sign is removed, so the next check refuses it too.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the value is at most 65535 before the next multiplication
        // and cannot overflow 32 bits however long the text is; "65536" is refused at its last
        // digit.
        if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Cuts the port off at the last ":", then splits what remains at the first "@". For
// "bob@[::1]:2222" the port is 2222, the user "bob" and the host "::1".
SshTarget parse_ssh_target(std::string_view target) {
    std::string_view text = trim_unicode(target);
    std::string_view host_part = text;
    std::uint16_t port = DEFAULT_SSH_PORT;
    auto last_colon = text.rfind(':');
    if (last_colon != std::string_view::npos) {
        bool bracketed = last_colon > 0 && text[last_colon - 1] == ']';
        bool single = text.find(':') == last_colon;
        // A colon starts a port only right after "]" or when it is the only one. "host:22" is
        // single and "[::1]:22" is bracketed, while "::1" is neither and stays whole with the
        // default port.
        if (bracketed || single) {
            host_part = text.substr(0, last_colon);
            port = parse_port(text.substr(last_colon + 1)).value_or(DEFAULT_SSH_PORT);
        }
    }
    SshTarget out;
    out.port = port;
    if (auto at = host_part.find('@'); at != std::string_view::npos) {
        out.user = std::string(host_part.substr(0, at));
        out.host = strip_host_brackets(host_part.substr(at + 1));
    } else {
        out.user = std::string(DEFAULT_SSH_USER);
        out.host = strip_host_brackets(host_part);
    }
    return out;
}

std::string strip_host_brackets(std::string_view text) {
    // The size check keeps front() and back() off an empty view; "[]" gives an empty string.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

std::optional<std::string> windows_file_name(std::string_view path) {
    // The prefix is not a component: a drive ("C:"), or the server and share of a UNC path.
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // Skips two parts and the separators behind them: "\\srv\share\bin\pwsh.exe" leaves
        // "bin\pwsh.exe", and "\\srv\share" leaves nothing, hence no file name.
        std::size_t skipped_parts = 0;
        std::size_t i = 2;
        while (i < path.size() && skipped_parts < 2) {
            while (i < path.size() && !is_separator(path[i])) ++i;
            ++skipped_parts;
            while (i < path.size() && is_separator(path[i])) ++i;
        }
        path.remove_prefix(i);
    } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        // No separator has to follow the drive, so "C:pwsh.exe" gives "pwsh.exe".
        path.remove_prefix(2);
    }
    std::optional<std::string_view> last;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) ++i;
        std::size_t start = i;
        while (i < path.size() && !is_separator(path[i])) ++i;
        std::string_view part = path.substr(start, i - start);
        // "." never ends a path; "..", when last, leaves no file name.
        if (!part.empty() && part != ".") last = part;
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

std::string shell_label(std::string_view kind, std::string_view shell,
                        std::string_view integrated) {
    if (kind != "pty") return "unknown";
    // Without a file name the whole text is kept, so an empty shell stays empty for the next
    // check, while "C:\" becomes "c:\" and ends as "unknown".
    std::string name = ascii_lower(windows_file_name(shell).value_or(std::string(shell)));
    if (name.empty()) return ascii_lower(integrated);
    // Runs after lower-casing, so "PWSH.EXE" also loses its suffix and matches "pwsh".
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name == "cmd" || name == "pwsh" || name == "powershell" || name == ascii_lower(integrated))
        return name;
    return "unknown";
}

std::string pty_session_label(std::string_view target, std::string_view integrated) {
    // The comparison is exact, so an integrated shell other than "pwsh" is shown under its own
    // name as given.
    if (target.empty()) return integrated == "pwsh" ? "PowerShell" : std::string(integrated);
    return windows_file_name(target).value_or(std::string(target));
}

}  // namespace tarnwick::terminal
