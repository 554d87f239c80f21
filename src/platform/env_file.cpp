// Parsing of environment files in the /etc/environment form.
#include "command-core/config.h"
#include "platform/shell.h"

namespace tarnwick::platform {

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool is_valid_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::vector<EnvironmentVariable> parse_environment_file(std::string_view text) {
    std::vector<EnvironmentVariable> vars;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim_blanks(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ") || line.starts_with("export\t"))
            line = trim_blanks(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = line.substr(0, eq);
        if (!is_valid_name(name)) continue;
        std::string_view value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        vars.push_back({std::string(name), std::string(value)});
    }
    return vars;
}

std::vector<EnvironmentVariable> read_environment_file(const std::filesystem::path& path) {
    // A regular file only, opened without waiting: a FIFO in a home folder holds no one up.
    auto text = read_text_file(path);
    if (!text) return {};
    return parse_environment_file(*text);
}

}  // namespace tarnwick::platform
