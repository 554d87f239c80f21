// POSIX reading of the entries check_code judges (platform/code_rule.h): an entry belongs to
// the agent when root or the agent's account owns it, and another account may write it (a
// folder: write in it) when its group, every account, or an account or group its access list
// names may; in a sticky folder writing is only adding, since no one but an entry's owner and
// the folder's may rename or remove it.
#include "platform/code_trust.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/code_rule.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// The kernel's form of an access list (system.posix_acl_access): a version, then entries of
// a tag, permission bits and an id, all little-endian.
constexpr const char* ACCESS_LIST_ATTRIBUTE = "system.posix_acl_access";
constexpr std::uint32_t ACCESS_LIST_VERSION = 2;
constexpr std::size_t ACCESS_LIST_HEADER_BYTES = 4;
constexpr std::size_t ACCESS_LIST_ENTRY_BYTES = 8;
// More entries than any file carries; a longer list is read as unreadable.
constexpr std::size_t ACCESS_LIST_MAX_BYTES =
    ACCESS_LIST_HEADER_BYTES + 1024 * ACCESS_LIST_ENTRY_BYTES;
constexpr std::uint16_t TAG_USER = 0x02;
constexpr std::uint16_t TAG_GROUP_OWNER = 0x04;
constexpr std::uint16_t TAG_GROUP = 0x08;
constexpr std::uint16_t TAG_MASK = 0x10;
constexpr std::uint16_t PERMISSION_WRITE = 0x02;

bool system_or_self(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

std::uint32_t little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// What the access list of an entry says of writing it.
struct AccessList {
    /// The entry has an access list beyond its mode bits.
    bool present = false;
    /// Why it lets another account write, when it does.
    std::optional<std::string> writer;
};

// `writes` says what writing is: "write in it" of a folder, "write to it" of a file.
Result<AccessList> read_access_list(const fs::path& path, std::string_view writes) {
    std::array<unsigned char, ACCESS_LIST_MAX_BYTES> list{};
    const ssize_t size = ::lgetxattr(path.c_str(), ACCESS_LIST_ATTRIBUTE, list.data(), list.size());
    if (size < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return AccessList{};
        return fail(fmt::format("its access list cannot be read: {}", std::strerror(errno)));
    }
    const auto bytes = static_cast<std::size_t>(size);
    if (bytes < ACCESS_LIST_HEADER_BYTES ||
        (bytes - ACCESS_LIST_HEADER_BYTES) % ACCESS_LIST_ENTRY_BYTES != 0 ||
        little_endian(list.data(), 4) != ACCESS_LIST_VERSION)
        return fail("its access list is not understood");
    // The mask bounds every entry but the owner's and everyone's.
    bool mask_writes = true;
    for (std::size_t at = ACCESS_LIST_HEADER_BYTES; at < bytes; at += ACCESS_LIST_ENTRY_BYTES)
        if (little_endian(list.data() + at, 2) == TAG_MASK)
            mask_writes = (little_endian(list.data() + at + 2, 2) & PERMISSION_WRITE) != 0;
    if (!mask_writes) return AccessList{true, std::nullopt};
    for (std::size_t at = ACCESS_LIST_HEADER_BYTES; at < bytes; at += ACCESS_LIST_ENTRY_BYTES) {
        const auto tag = little_endian(list.data() + at, 2);
        const bool grants_write = (little_endian(list.data() + at + 2, 2) & PERMISSION_WRITE) != 0;
        const auto id = little_endian(list.data() + at + 4, 4);
        if (!grants_write) continue;
        if (tag == TAG_USER && !system_or_self(static_cast<uid_t>(id)))
            return AccessList{true, fmt::format("its access list lets account {} {}", id, writes)};
        if (tag == TAG_GROUP)
            return AccessList{true, fmt::format("its access list lets group {} {}", id, writes)};
        if (tag == TAG_GROUP_OWNER)
            return AccessList{true, fmt::format("its group may {}", writes)};
    }
    return AccessList{true, std::nullopt};
}

// Why an account besides the owner may write the file or folder `path` of status `st`.
Result<std::optional<std::string>> other_writer(const fs::path& path, const struct stat& st,
                                                std::string_view writes) {
    if ((st.st_mode & S_IWOTH) != 0) return fmt::format("every account may {}", writes);
    auto listed = read_access_list(path, writes);
    if (!listed) return fail(listed.error());
    if (listed->writer) return listed->writer;
    // Without an access list the group bits are the group's own; with one they are its mask,
    // whose entries were looked at above.
    if ((st.st_mode & S_IWGRP) != 0 && !listed->present)
        return fmt::format("its group may {}", writes);
    return std::optional<std::string>();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

class PosixEntryReader final : public CodeEntryReader {
  public:
    Result<CodeEntry> read(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
        CodeEntry entry;
        entry.trusted_owner = system_or_self(st.st_uid);
        entry.links = st.st_nlink;
        entry.detail = fmt::format("owner {}, mode {:04o}", st.st_uid, st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) {
            // A link's own mode means nothing: only who may replace it, through its folder.
            entry.kind = CodeEntryKind::Link;
            entry.detail = fmt::format("owner {}", st.st_uid);
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return fail(Error::from_errno(errno));
            if (static_cast<std::size_t>(n) >= target.size())
                return fail("what the link leads to is too long", ErrorKind::InvalidInput);
            target.resize(static_cast<std::size_t>(n));
            entry.link_target = target;
            return entry;
        }
        if (S_ISDIR(st.st_mode)) {
            entry.kind = CodeEntryKind::Folder;
            auto writer = other_writer(path, st, "write in it");
            if (!writer) return fail(writer.error());
            // Others may write in a sticky folder only to add: what is there is its owner's.
            if ((st.st_mode & S_ISVTX) != 0)
                entry.others_add = std::move(*writer);
            else
                entry.others_change = std::move(*writer);
            return entry;
        }
        if (S_ISREG(st.st_mode)) {
            entry.kind = CodeEntryKind::File;
            auto writer = other_writer(path, st, "write to it");
            if (!writer) return fail(writer.error());
            entry.others_change = std::move(*writer);
        }
        return entry;
    }

    Result<std::vector<fs::path>> list(const fs::path& folder) override {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
        if (!dir) return fail(Error::from_errno(errno));
        std::vector<fs::path> names;
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            errno = 0;
        }
        if (errno != 0) return fail(Error::from_errno(errno));
        return names;
    }

    bool dot_dot_by_text() const override { return false; }
};

}  // namespace

Result<std::unique_ptr<CodeEntryReader>> system_code_entry_reader() {
    return std::unique_ptr<CodeEntryReader>(std::make_unique<PosixEntryReader>());
}

Result<void> check_code(const CodeToRun& code, const CodeTreeLimits& limits) {
    PosixEntryReader reader;
    return check_code_with(reader, code, limits);
}

}  // namespace tarnwick::platform
