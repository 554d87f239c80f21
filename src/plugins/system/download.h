// The URL download tool: the device fetches a file over HTTP or HTTPS straight onto its own
// disk. Address literals are refused for the URL and for every redirect target, redirects are
// followed here one hop at a time, and the body streams through a ".part" file under the
// 100 MiB limit. A call cancelled before the file is put in place stops the transfer and
// leaves no file; once that commit has begun, the call answers its outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "plugins/mod.h"

namespace tarnwick {

/// Bound on a whole download, from the first connect to the last byte.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};
/// Redirects followed before a download gives up.
inline constexpr long DOWNLOAD_MAX_REDIRECTS = 10;
/// The refusal of a URL whose host is an IPv4 or IPv6 address.
inline constexpr std::string_view IP_URL_BLOCKED = "IP-based URLs are blocked (SSRF protection)";

/// The route of system_file_download; relative destinations land in the "downloads" folder
/// of the data directory `data`.
ToolRoute system_file_download_route(std::filesystem::path data);

/// `path` when it is absolute, else `downloads` joined with it.
std::filesystem::path download_dir_path(const std::filesystem::path& downloads,
                                        const std::filesystem::path& path);

/// The path as text without an extended-length prefix: "\\?\UNC\" becomes "\\", another
/// "\\?\" is dropped; anything else is unchanged.
std::string strip_verbatim_prefix(const std::filesystem::path& path);

/// Whether `host` (without IPv6 brackets) is an address literal: an IPv6 address, or a host
/// that URL parsing reads as IPv4 (one whose last label, after percent-decoding and the IDNA
/// mapping, is a decimal, octal or hexadecimal number, as in 127.0.0.1, 2130706433, 0x7f.1,
/// 127.0.0.１, 127。0。0。1 or 127.0.0.1 followed by a zero-width joiner).
bool is_ip_literal_host(std::string_view host);

/// Why `url` may not be fetched, as the tool answers it; empty when it may: the scheme (exact
/// "http://" or "https://"), a parsable URL with a host that has an ASCII form, and no address
/// literal in that form (the one the request goes to).
std::string refuse_download_url(std::string_view url);

}  // namespace tarnwick
