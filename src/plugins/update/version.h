// Release versions of the self-update: the installed release and the rollback pin read from
// the install tree, the numeric form of a version text and its comparison, the strict form of
// a release version, and the host of a release URL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::update {

/// The installed release, written by the swap script (in the etc folder).
inline constexpr std::string_view RELEASE_FILE = ".tarnwick-release";
/// The release the operator pinned the device to (in the etc folder).
inline constexpr std::string_view ROLLBACK_PIN_FILE = ".rollback-pin";

/// The trimmed content of the release file in `etc` when it is not blank; else the agent's own
/// version.
std::string current_release(const std::filesystem::path& etc);

/// The trimmed content of the pin file in `etc`; empty when it is missing or unreadable.
std::string read_rollback_pin(const std::filesystem::path& etc);

/// The numbers of a version text: trimmed, split at ".", each piece that is an optional "+"
/// and ASCII digits fitting 32 bits; other pieces are skipped.
std::vector<std::uint32_t> parse_version(std::string_view text);

/// True when `a` is strictly greater than `b`, comparing their numbers with zeros padded.
bool version_is_newer(std::string_view a, std::string_view b);

/// True for exactly three non-empty runs of ASCII digits joined by dots (white space around
/// is allowed).
bool is_release_version(std::string_view text);

/// The lower-cased host of an absolute URL as libcurl's URL parser reads it (IPv6 without
/// brackets); empty when the text is no URL the parser takes.
std::string url_host(std::string_view url);

}  // namespace tarnwick::update
