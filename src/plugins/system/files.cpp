// The file tools.
#include "plugins/system/files.h"

#include <string>

#include <fmt/format.h>

#include "files/text_file.h"
#include "platform/dir_listing.h"
#include "platform/file.h"
#include "plugins/results.h"
#include "text/base64.h"

namespace tarnwick::system_tools {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::EntryKind;

// Suffix of the staged file of a replacing write: "<name>.tmp-<random>".
constexpr std::string_view REPLACE_SUFFIX = ".tmp";

// Whole seconds since 1970, 0 for a time before it.
std::uint64_t unix_secs(const platform::EntryMeta& meta) {
    // The sign is tested before the cast because a negative value would wrap: -1 would become
    // 18446744073709551615.
    return meta.modified_secs < 0 ? 0 : static_cast<std::uint64_t>(meta.modified_secs);
}

// The word a listing or a stat answer uses for a kind.
const char* kind_word(EntryKind kind) {
    switch (kind) {
        case EntryKind::File:
            return "file";
        case EntryKind::Dir:
            return "dir";
        case EntryKind::Link:
            return "symlink";
        case EntryKind::Fifo:
            return "fifo";
        case EntryKind::Socket:
            return "socket";
        case EntryKind::CharDevice:
            return "char_device";
        case EntryKind::BlockDevice:
            return "block_device";
        case EntryKind::Special:
            return "special";
    }
    // Reached only by a value that matches none of the cases. Leaving out a default label lets the
    // compiler warn when EntryKind gains a kind that has no word here.
    return "unknown";
}

// Entries whose metadata could not be had stay in the listing as "unknown" instead of being
// dropped.
const char* listed_kind(const std::optional<platform::EntryMeta>& meta, bool second_level) {
    if (!meta) return "unknown";
    // Second-level entries are not told apart as links.
    if (meta->kind == EntryKind::Link && second_level) return "file";
    return kind_word(meta->kind);
}

// Without metadata the size is 0 and the kind "unknown", so a size of 0 means an empty file only
// when the kind is known.
json entry_object(std::string name, const platform::DirEntry& entry, bool second_level) {
    json object = json::object();
    object["name"] = std::move(name);
    object["kind"] = listed_kind(entry.meta, second_level);
    object["size"] = entry.meta ? entry.meta->size : 0;
    // Null stands for an unknown time, while 0 is a time at or before 1970. Both branches are
    // wrapped in json because the conditional needs one common type.
    object["modified_unix"] = entry.meta ? json(unix_secs(*entry.meta)) : json(nullptr);
    return object;
}

// Gives the failure as a json value, which lets replace_file and append_file return it directly
// and keep a null json for success.
json open_error(std::string_view path, const Error& error) {
    return tool_error_owned(fmt::format("open {}: {}", path, error.message));
}

json write_error_value(const Error& error) {
    return tool_error_owned(fmt::format("write: {}", error.message));
}

// Replaces the file through a fresh staged sibling: the old content stays until the new one
// is complete, and the file keeps its owner, mode and links.
json replace_file(std::string_view shown, const fs::path& path, std::string_view content) {
    // Each step returns at its first failure, and commit comes last, after the whole content has
    // been written.
    auto replacement = platform::FileReplacement::begin(path, REPLACE_SUFFIX);
    if (!replacement) return open_error(shown, replacement.error());
    if (auto w = replacement->write(content); !w) return write_error_value(w.error());
    if (auto c = replacement->commit(); !c) return write_error_value(c.error());
    // Null means success; file_write tests for exactly this, so a helper must not return null
    // after a failure.
    return json();
}

// Appends and flushes to disk; an append that fails is taken back whole, so that a retry does
// not add its bytes twice.
json append_file(std::string_view shown, const fs::path& path, std::string_view content) {
    auto file = platform::File::open_regular_append(path);
    if (!file) return open_error(shown, file.error());
    // A large append takes several write calls; in the file's turn no other write of the
    // agent lands between them or is cut off with a failed one.
    auto identity = file->identity();
    if (!identity) return write_error_value(identity.error());
    // The turn has to be a named variable: a temporary would end at the semicolon, before the
    // append. It is declared after the file, so it is given up before the file object is
    // destroyed.
    const platform::FileWriteTurn turn(*identity);
    if (auto w = platform::append_whole(*file, content, platform::AppendSync::Yes); !w)
        return write_error_value(w.error());
    return json();
}

}  // namespace

// Goes through char8_t so that the bytes are read as UTF-8 on every platform. A path built from a
// plain char string would be read in the native narrow encoding, which on Windows need not be
// UTF-8.
fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Lists a folder and, when recursive, the direct children of each subfolder, placed right after
// it. It goes no deeper than that second level.
ToolOutcome file_list(const json& args) {
    auto path = required_path_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    const bool recursive = bool_arg(args, "recursive").value_or(false);
    const fs::path dir = path_from_utf8(*path);

    auto reader = platform::DirReader::open(dir);
    if (!reader)
        return tool_error_owned(fmt::format("read_dir {}: {}", *path, reader.error().message));
    json entries = json::array();
    // Both loops test the same array, so the cap covers the two levels together. The listing just
    // stops there, and a count equal to LIST_MAX_ENTRIES can mean that entries were left out.
    while (entries.size() < LIST_MAX_ENTRIES) {
        auto entry = reader->next();
        if (!entry) break;
        entries.push_back(entry_object(entry->name, *entry, false));
        // Only entries whose own kind is Dir are entered. A link to a folder has the kind Link and
        // is not followed.
        if (!recursive || !entry->meta || entry->meta->kind != EntryKind::Dir) continue;
        // The path on disk is built from native_name, while the answer shows name. A subfolder
        // that cannot be opened keeps its own entry and is passed over without an error.
        auto sub = platform::DirReader::open(dir / entry->native_name);
        if (!sub) continue;
        while (entries.size() < LIST_MAX_ENTRIES) {
            auto child = sub->next();
            if (!child) break;
            // Children are named relative to the listed folder with a forward slash on every
            // platform: a.txt in the subfolder logs becomes "logs/a.txt".
            entries.push_back(
                entry_object(fmt::format("{}/{}", entry->name, child->name), *child, true));
        }
    }
    json result = json::object();
    result["ok"] = true;
    result["path"] = *path;
    // Counted before the array is moved into the result on the next line; afterwards its size
    // could not be relied on.
    result["count"] = entries.size();
    result["entries"] = std::move(entries);
    return result;
}

ToolOutcome file_stat(const json& args) {
    auto path = required_path_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto meta = platform::stat_following(path_from_utf8(*path));
    if (!meta) return tool_error_owned(fmt::format("stat {}: {}", *path, meta.error().message));
    // A link is followed; one that is still a link (a name surrogate Windows cannot follow)
    // is "other".
    const char* kind = meta->kind == EntryKind::Link ? "other" : kind_word(meta->kind);
    // Joins seconds and milliseconds: 1700000000 and 250 give 1700000000250. A time before 1970
    // becomes 0 as a whole, its milliseconds included.
    const std::int64_t modified_ms =
        meta->modified_secs < 0 ? 0 : meta->modified_secs * 1000 + meta->modified_millis;
    json result = json::object();
    result["ok"] = true;
    result["path"] = *path;
    result["kind"] = kind;
    result["size"] = meta->size;
    result["modified_ms"] = modified_ms;
    return result;
}

// Reads one window of the file, from offset for at most limit bytes, and answers it as base64 or
// as checked text.
ToolOutcome file_read(const json& args) {
    auto path = required_path_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    const std::uint64_t offset = non_negative_int_arg(args, "offset").value_or(0);
    // The clamp also bounds memory, since the buffer below is allocated at the full limit before
    // anything is known of the file's size.
    const std::uint64_t limit =
        std::min(non_negative_int_arg(args, "limit").value_or(READ_DEFAULT_LIMIT), READ_MAX_LIMIT);
    const bool raw = bool_arg(args, "raw").value_or(false);
    const fs::path file_path = path_from_utf8(*path);

    auto file = platform::File::open_regular_read(file_path);
    if (!file) return open_error(*path, file.error());
    std::string buffer(static_cast<std::size_t>(limit), '\0');
    auto got = file->read_at(offset, buffer.data(), buffer.size());
    if (!got) return tool_error_owned(fmt::format("read: {}", got.error().message));
    // Cuts the buffer to what was read. The zero bytes left over would pass as valid UTF-8 and end
    // up in the answer.
    buffer.resize(*got);
    // The size is extra information: when it cannot be had it is given as 0, and the read still
    // succeeds.
    const std::uint64_t size = file->size().value_or(0);

    json result = json::object();
    result["ok"] = true;
    result["path"] = *path;
    result["offset"] = offset;
    result["bytes"] = *got;
    result["size"] = size;
    // Raw answers leave before the UTF-8 check and carry no "truncated" field.
    if (raw) {
        result["data"] = base64_encode(buffer);
        return result;
    }
    // Checked here because the JSON library by default throws when it serializes a string that is
    // not valid UTF-8.
    if (!is_valid_utf8(buffer))
        return tool_error_owned(fmt::format(
            "{} is not valid UTF-8 (binary, or text with a damaged byte). Re-read with raw: true "
            "for base64, or use a terminal session to inspect it.",
            *path));
    // Set when the read filled the limit, which also happens when the file ends exactly there: 100
    // bytes read with a limit of 100 gives true. Comparing offset plus bytes with size tells the
    // two apart.
    result["truncated"] = *got == limit;
    result["text"] = std::move(buffer);
    return result;
}

ToolOutcome file_write(const json& args) {
    auto path = required_path_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    const std::string text = str_arg(args, "text").value_or("");
    const std::string data = str_arg(args, "data").value_or("");
    const bool append = bool_arg(args, "append").value_or(false);

    std::string content;
    // Data wins over text: when both are given, text is ignored.
    if (!data.empty()) {
        auto decoded = base64_decode(data);
        if (!decoded)
            return tool_error_owned(fmt::format("base64 decode: {}", decoded.error().message));
        content = std::move(*decoded);
    } else {
        content = text;
    }
    // Catches missing arguments, empty ones and data that decodes to nothing, so this tool cannot
    // be used to empty a file.
    if (content.empty()) return tool_error("empty content (provide text or data)");
    // Measured on the decoded content, so base64 input may be about a third longer than the limit.
    if (content.size() > WRITE_MAX_BYTES)
        return tool_error_owned(
            fmt::format("content too large ({} bytes, max {})", content.size(), WRITE_MAX_BYTES));

    const fs::path file_path = path_from_utf8(*path);
    // Nothing on disk is touched before this line; the arguments, the decoding and the size have
    // been checked by now.
    json failed =
        append ? append_file(*path, file_path, content) : replace_file(*path, file_path, content);
    if (!failed.is_null()) return failed;
    json result = json::object();
    result["ok"] = true;
    result["path"] = *path;
    result["bytes"] = content.size();
    result["append"] = append;
    return result;
}

}  // namespace tarnwick::system_tools
