// Windows directory listing: FindFirstFileW/FindNextFileW give each entry's attributes, size,
// time and reparse tag; a followed path is opened and asked for the same, unless its name
// says it is a device or a pipe, which are described without being opened.
#include "platform/dir_listing.h"

#include <windows.h>

#include "platform/win32/file_kind.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::last_error;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE = 116444736000000000LL;
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::int64_t TICKS_PER_MILLI = 10'000;
// The name-surrogate bit of a reparse tag: symbolic links and junctions carry it.
constexpr DWORD NAME_SURROGATE_BIT = 0x20000000;

EntryKind kind_of(DWORD attributes, DWORD reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag & NAME_SURROGATE_BIT))
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Dir;
    return EntryKind::File;
}

EntryMeta meta_of(DWORD attributes, DWORD reparse_tag, DWORD size_high, DWORD size_low,
                  FILETIME written) {
    EntryMeta meta;
    meta.kind = kind_of(attributes, reparse_tag);
    meta.size = (std::uint64_t{size_high} << 32) | size_low;
    const std::int64_t ticks =
        static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) |
                                  written.dwLowDateTime) -
        EPOCH_DIFFERENCE;
    std::int64_t secs = ticks / TICKS_PER_SECOND;
    if (ticks % TICKS_PER_SECOND < 0) --secs;
    meta.modified_secs = secs;
    meta.modified_millis =
        static_cast<std::uint32_t>((ticks - secs * TICKS_PER_SECOND) / TICKS_PER_MILLI);
    return meta;
}

}  // namespace

struct DirReader::Impl {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool pending = false;
    ~Impl() {
        if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
    }
};

DirReader::DirReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirReader::DirReader(DirReader&&) noexcept = default;
DirReader& DirReader::operator=(DirReader&&) noexcept = default;
DirReader::~DirReader() = default;

Result<DirReader> DirReader::open(const std::filesystem::path& dir) {
    auto impl = std::make_unique<Impl>();
    const std::wstring pattern = (dir / L"*").wstring();
    impl->find = ::FindFirstFileW(pattern.c_str(), &impl->data);
    if (impl->find == INVALID_HANDLE_VALUE) return fail(last_error());
    impl->pending = true;
    return DirReader(std::move(impl));
}

std::optional<DirEntry> DirReader::next() {
    for (;;) {
        if (!impl_->pending && !::FindNextFileW(impl_->find, &impl_->data)) return std::nullopt;
        impl_->pending = false;
        const std::wstring_view name(impl_->data.cFileName);
        if (name == L"." || name == L"..") continue;
        const auto& d = impl_->data;
        DirEntry entry;
        entry.name = win32::to_utf8(name);
        entry.native_name = std::wstring(name);
        entry.meta = meta_of(d.dwFileAttributes, d.dwReserved0, d.nFileSizeHigh, d.nFileSizeLow,
                             d.ftLastWriteTime);
        return entry;
    }
}

Result<EntryMeta> stat_following(const std::filesystem::path& path) {
    if (const auto device = win32::device_kind_by_name(path)) {
        EntryMeta meta;
        meta.kind = *device;
        return meta;
    }
    win32::UniqueHandle file(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                           nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        Error error = win32::error_from_code(code);
        // Symbolic links that lead round in a loop.
        if (code == ERROR_CANT_RESOLVE_FILENAME) error.code = std::string(LINK_LOOP);
        return fail(std::move(error));
    }
    if (const auto device = win32::device_kind_of_handle(file.get())) {
        EntryMeta meta;
        meta.kind = *device;
        return meta;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return fail(last_error());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag))
        tag.ReparseTag = 0;
    return meta_of(info.dwFileAttributes, tag.ReparseTag, info.nFileSizeHigh, info.nFileSizeLow,
                   info.ftLastWriteTime);
}

}  // namespace tarnwick::platform
