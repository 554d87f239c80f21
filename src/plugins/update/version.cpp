// Release versions and release URL hosts.
#include "plugins/update/version.h"

#include <algorithm>
#include <limits>

#include "files/text_file.h"
#include "http/client.h"
#include "life/agent_version.h"
#include "text/text.h"

namespace tarnwick::update {

namespace {

std::string trimmed_file(const std::filesystem::path& file) {
    auto text = read_utf8_file_lossy(file);
    if (!text) return {};
    return std::string(trim_unicode(*text));
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto dot = text.find('.');
        pieces.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return pieces;
        text.remove_prefix(dot + 1);
    }
}

bool all_ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string current_release(const std::filesystem::path& etc) {
    auto release = trimmed_file(etc / std::string(RELEASE_FILE));
    return release.empty() ? std::string(AGENT_VERSION) : release;
}

std::string read_rollback_pin(const std::filesystem::path& etc) {
    return trimmed_file(etc / std::string(ROLLBACK_PIN_FILE));
}

std::vector<std::uint32_t> parse_version(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    for (std::string_view piece : split_dots(trim_unicode(text))) {
        if (piece.starts_with('+')) piece.remove_prefix(1);
        if (!all_ascii_digits(piece)) continue;
        std::uint64_t value = 0;
        bool fits = true;
        for (char c : piece) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > std::numeric_limits<std::uint32_t>::max()) {
                fits = false;
                break;
            }
        }
        if (fits) numbers.push_back(static_cast<std::uint32_t>(value));
    }
    return numbers;
}

bool version_is_newer(std::string_view a, std::string_view b) {
    auto left = parse_version(a);
    auto right = parse_version(b);
    const auto size = std::max(left.size(), right.size());
    left.resize(size, 0);
    right.resize(size, 0);
    return left > right;
}

bool is_release_version(std::string_view text) {
    const auto pieces = split_dots(trim_unicode(text));
    return pieces.size() == 3 && std::all_of(pieces.begin(), pieces.end(), all_ascii_digits);
}

std::string url_host(std::string_view url) {
    return to_lower_unicode(http_client::url_host(url).value_or(""));
}

}  // namespace tarnwick::update
