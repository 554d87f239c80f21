// The platform-neutral part of file access: whole writes built on single write calls, the
// names of staged replacement files, and the turns of in-place writes.
#include "platform/file.h"

#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/random.h"

namespace tarnwick::platform {

namespace {

// Longest file name the systems take (bytes on POSIX, UTF-16 units on Windows).
constexpr std::size_t MAX_NAME_UNITS = 255;
constexpr std::size_t RANDOM_BYTES = 8;
/// Bytes a whole-file read asks for at least per read.
constexpr std::size_t READ_BLOCK = 1 << 20;

// The files someone holds or waits for a write turn on. An entry lives while it has users, so
// the table holds only files written at this moment.
struct TurnTable {
    struct Entry {
        std::mutex turn;
        std::size_t users = 0;
    };
    std::mutex mutex;
    std::map<FileIdentity, Entry> entries;
};

TurnTable& turn_table() {
    // Never destroyed: a turn may still be released while statics go away.
    static auto* table = new TurnTable;
    return *table;
}

}  // namespace

FileWriteTurn::FileWriteTurn(FileIdentity file) : file_(file) {
    TurnTable& table = turn_table();
    TurnTable::Entry* entry = nullptr;
    {
        std::lock_guard lock(table.mutex);
        entry = &table.entries[file];
        ++entry->users;
    }
    // std::map never moves its entries, and this one stays while it has a user.
    entry->turn.lock();
}

FileWriteTurn::~FileWriteTurn() {
    TurnTable& table = turn_table();
    std::lock_guard lock(table.mutex);
    const auto it = table.entries.find(file_);
    it->second.turn.unlock();
    if (--it->second.users == 0) table.entries.erase(it);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = File::open_regular_read(path);
    if (!file) return fail(file.error());
    // Sized by the open file, and read to its end all the same: one that grows meanwhile is
    // still bounded by `max_bytes`.
    auto size = file->size();
    if (!size) return fail(size.error());
    const auto too_large = [&](std::uint64_t n) {
        return fail(fmt::format("file too large ({} bytes, max {})", n, max_bytes));
    };
    if (*size > max_bytes) return too_large(*size);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(*size));
    for (;;) {
        const std::size_t old = bytes.size();
        bytes.resize(old + READ_BLOCK);
        auto n = file->read_at(old, bytes.data() + old, READ_BLOCK);
        if (!n) return fail(n.error());
        bytes.resize(old + *n);
        if (*n == 0) break;
        if (bytes.size() > max_bytes) return too_large(bytes.size());
    }
    return bytes;
}

Result<void> write_regular_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = File::create_truncate(path);
    if (!file) return fail(file.error());
    return file->write_all(bytes);
}

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write_some(bytes);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(*n);
    }
    return {};
}

Result<void> append_whole(File& file, std::string_view bytes, AppendSync sync) {
    auto before = file.size();
    if (!before) return fail(before.error());
    std::size_t landed = 0;
    Result<void> appended;
    while (landed < bytes.size()) {
        auto n = file.write_some(bytes.substr(landed));
        if (!n) {
            appended = fail(n.error());
            break;
        }
        if (*n == 0) {
            appended = fail("failed to write whole buffer");
            break;
        }
        landed += *n;
    }
    if (appended && sync == AppendSync::Yes) appended = file.sync();
    if (appended) return {};
    if (landed == 0) return appended;
    if (auto cut = file.truncate(*before); !cut) {
        return fail(appended.error().with_text(fmt::format(
            "{} ({} of the {} bytes appended stay in the file: cutting it back to {} "
            "bytes failed: {})",
            appended.error().text(), landed, bytes.size(), *before, cut.error().text())));
    }
    // The cut reaches the disk too, so that a crash does not bring the failed bytes back.
    (void)file.sync();
    return appended;
}

std::filesystem::path staged_file_path(const std::filesystem::path& target, std::string_view suffix,
                                       std::string_view random_hex) {
    const std::filesystem::path tail(fmt::format("{}-{}", suffix, random_hex));
    auto name = target.filename().native();
    const std::size_t room = MAX_NAME_UNITS - std::min(MAX_NAME_UNITS, tail.native().size());
    if (name.size() > room) name.resize(room);
    return target.parent_path() / std::filesystem::path(name + tail.native());
}

Result<std::filesystem::path> fresh_staged_file_path(const std::filesystem::path& target,
                                                     std::string_view suffix) {
    std::array<unsigned char, RANDOM_BYTES> random{};
    if (auto r = random_bytes(random); !r) return fail(r.error());
    std::string hex;
    for (unsigned char byte : random) hex += fmt::format("{:02x}", byte);
    return staged_file_path(target, suffix, hex);
}

}  // namespace tarnwick::platform
