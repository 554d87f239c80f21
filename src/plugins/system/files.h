// The file tools of the system plugin: listing a directory, describing a path, reading a
// window of a file as text or Base64, and writing a file (replaced atomically, or appended
// to). They touch regular files only: pipes, sockets, devices and kernel pseudo files are
// refused before they are opened, so every handler is bounded work. Each handler here is the
// blocking body of its tool; the plugin runs it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/mod.h"

namespace tarnwick::system_tools {

/// Most entries one listing returns (both levels together).
inline constexpr std::size_t LIST_MAX_ENTRIES = 500;
/// Bytes read when the call names no limit.
inline constexpr std::uint64_t READ_DEFAULT_LIMIT = 65536;
/// Most bytes one read returns.
inline constexpr std::uint64_t READ_MAX_LIMIT = 1048576;
/// Most bytes one write takes.
inline constexpr std::size_t WRITE_MAX_BYTES = 4194304;

/// A path from the UTF-8 text a client sent, on every platform.
std::filesystem::path path_from_utf8(std::string_view text);

/// `system_file_list`: the entries of `path` (one level of subdirectories more when
/// `recursive`), at most 500.
ToolOutcome file_list(const nlohmann::json& args);

/// `system_file_stat`: kind ("file", "dir", or what else the path is: "fifo", "socket",
/// "char_device", "block_device", "special"), size and modification time of `path`, links
/// followed.
ToolOutcome file_stat(const nlohmann::json& args);

/// `system_file_read`: `limit` bytes (default 65536, at most 1 MiB) of `path` from `offset`,
/// as text when they are UTF-8, or as Base64 when `raw`.
ToolOutcome file_read(const nlohmann::json& args);

/// `system_file_write`: `data` (Base64) or `text` written to `path`, which must be a regular
/// file or absent. Without `append` the file is replaced atomically (platform::FileReplacement:
/// a fresh staged sibling, flushed, put in place keeping the file's owner, mode and links), so
/// a failed write leaves the old content; with `append` the content goes to the end of the
/// file.
ToolOutcome file_write(const nlohmann::json& args);

}  // namespace tarnwick::system_tools
