// Junctions for the tests of what is never followed: a folder made a mount point reparse
// point leading to another folder. Wine cannot make them.
#pragma once

#include <windows.h>

#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/win32_support.h"

namespace tarnwick::test {

/// Makes `link` a junction (a reparse point any account may create) leading to `target`.
inline bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!::CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
    platform::win32::UniqueHandle handle(
        ::CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return false;
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const auto name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    // The mount point reparse buffer: tag, data length, a reserved word, then the substitute
    // and print names' offsets and lengths and the names themselves, each ending in a null.
    std::vector<unsigned char> buffer(8 + 8 + name_bytes + 2 * sizeof(wchar_t));
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const auto data_length = static_cast<WORD>(buffer.size() - 8);
    const WORD names[4] = {0, name_bytes, static_cast<WORD>(name_bytes + sizeof(wchar_t)), 0};
    std::memcpy(buffer.data(), &tag, sizeof tag);
    std::memcpy(buffer.data() + 4, &data_length, sizeof data_length);
    std::memcpy(buffer.data() + 8, names, sizeof names);
    std::memcpy(buffer.data() + 16, substitute.c_str(), name_bytes);
    DWORD returned = 0;
    return ::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                             static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
}

}  // namespace tarnwick::test
