// POSIX: who may change the folders a program or module is run from. A folder counts as the
// owner's when root or the agent's account owns it and neither its group, nor every account,
// nor any account or group its access list names may write in it.
#include "platform/code_folder.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// The kernel's form of an access list (system.posix_acl_access): a version, then entries of
// a tag, permission bits and an id, all little-endian.
constexpr const char* ACCESS_LIST_ATTRIBUTE = "system.posix_acl_access";
constexpr std::uint32_t ACCESS_LIST_VERSION = 2;
constexpr std::size_t ACCESS_LIST_HEADER_BYTES = 4;
constexpr std::size_t ACCESS_LIST_ENTRY_BYTES = 8;
// More entries than any folder carries; a longer list is read as unreadable.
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

// What the access list of a folder says of writing in it.
struct AccessList {
    /// The folder has an access list beyond its mode bits.
    bool present = false;
    /// Why it lets another account write in the folder, when it does.
    std::optional<std::string> writer;
};

AccessList writer(std::string why) {
    return {true, std::move(why)};
}

Result<AccessList> read_access_list(const fs::path& folder) {
    std::array<unsigned char, ACCESS_LIST_MAX_BYTES> list{};
    const ssize_t size =
        ::getxattr(folder.c_str(), ACCESS_LIST_ATTRIBUTE, list.data(), list.size());
    if (size < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return AccessList{};
        return fail(fmt::format("{}: its access list cannot be read: {}", folder.string(),
                                std::strerror(errno)));
    }
    const auto bytes = static_cast<std::size_t>(size);
    if (bytes < ACCESS_LIST_HEADER_BYTES ||
        (bytes - ACCESS_LIST_HEADER_BYTES) % ACCESS_LIST_ENTRY_BYTES != 0 ||
        little_endian(list.data(), 4) != ACCESS_LIST_VERSION)
        return fail(fmt::format("{}: its access list is not understood", folder.string()));
    // The mask bounds every entry but the owner's and everyone's.
    bool mask_writes = true;
    for (std::size_t at = ACCESS_LIST_HEADER_BYTES; at < bytes; at += ACCESS_LIST_ENTRY_BYTES)
        if (little_endian(list.data() + at, 2) == TAG_MASK)
            mask_writes = (little_endian(list.data() + at + 2, 2) & PERMISSION_WRITE) != 0;
    if (!mask_writes) return AccessList{true, std::nullopt};
    for (std::size_t at = ACCESS_LIST_HEADER_BYTES; at < bytes; at += ACCESS_LIST_ENTRY_BYTES) {
        const auto tag = little_endian(list.data() + at, 2);
        const bool writes = (little_endian(list.data() + at + 2, 2) & PERMISSION_WRITE) != 0;
        const auto id = little_endian(list.data() + at + 4, 4);
        if (!writes) continue;
        if (tag == TAG_USER && !system_or_self(static_cast<uid_t>(id)))
            return writer(fmt::format("its access list lets account {} write in it", id));
        if (tag == TAG_GROUP)
            return writer(fmt::format("its access list lets group {} write in it", id));
        if (tag == TAG_GROUP_OWNER) return writer("its group may write in it");
    }
    return AccessList{true, std::nullopt};
}

// The folder itself (what a link there leads to, as the program's loader sees it).
Result<void> check_folder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return fail(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    const auto refuse = [&](const std::string& why) {
        return fail(fmt::format("{}: {} (owner {}, mode {:04o})", folder.string(), why, st.st_uid,
                                st.st_mode & 07777),
                    ErrorKind::PermissionDenied);
    };
    if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
    if (!system_or_self(st.st_uid)) return refuse("the folder belongs to another account");
    if ((st.st_mode & S_IWOTH) != 0) return refuse("every account may write in it");
    auto listed = read_access_list(folder);
    if (!listed) return fail(listed.error());
    if (listed->writer) return refuse(*listed->writer);
    // Without an access list the group bits are the group's own; with one they are its mask,
    // whose entries were looked at above.
    if ((st.st_mode & S_IWGRP) != 0 && !listed->present) return refuse("its group may write in it");
    return {};
}

}  // namespace

Result<void> check_code_path(const fs::path& file, const fs::path& root) {
    std::error_code ec;
    const fs::path top = fs::absolute(root, ec).lexically_normal();
    const fs::path full = fs::absolute(file, ec).lexically_normal();
    if (ec) return fail(fmt::format("{}: {}", file.string(), ec.message()));
    // A trailing separator leaves an empty last part: "/opt/agent/" is "/opt/agent".
    const fs::path stop = top.has_filename() ? top : top.parent_path();
    const fs::path below = full.parent_path().lexically_relative(stop);
    if (below.empty() || *below.begin() == "..")
        return fail(fmt::format("{} is not inside {}", file.string(), root.string()),
                    ErrorKind::InvalidInput);
    for (fs::path at = full.parent_path();; at = at.parent_path()) {
        if (auto checked = check_folder(at); !checked) return checked;
        if (at == stop || at == at.root_path()) return {};
    }
}

}  // namespace tarnwick::platform
