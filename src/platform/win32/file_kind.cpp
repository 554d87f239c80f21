// Windows device paths and handle types.
#include "platform/win32/file_kind.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <string>
#include <string_view>

namespace tarnwick::platform::win32 {

namespace {

std::wstring upper(std::wstring_view text) {
    std::wstring out(text);
    std::ranges::transform(out, out.begin(), [](wchar_t c) { return std::towupper(c); });
    return out;
}

// A drive is a letter and a colon, then either nothing or a separator: "C:" and "C:\x" pass, while
// "C:x" and "COM1" do not.
bool is_drive(std::wstring_view text) {
    return text.size() >= 2 && std::iswalpha(text[0]) && text[1] == L':' &&
           (text.size() == 2 || text[2] == L'\\' || text[2] == L'/');
}

// The names the system maps to devices in every folder, with any extension.
bool is_reserved_name(std::wstring_view file_name) {
    static constexpr std::array<std::wstring_view, 6> PLAIN = {L"CON", L"PRN",    L"AUX",
                                                               L"NUL", L"CONIN$", L"CONOUT$"};
    // Cutting at the first dot and trimming trailing spaces and colons reduces "nul.tar.gz" and
    // "Con :" to NUL and CON. Upper-casing is needed because the table is compared exactly.
    std::wstring stem = upper(file_name.substr(0, file_name.find(L'.')));
    while (!stem.empty() && (stem.back() == L' ' || stem.back() == L':')) stem.pop_back();
    if (std::ranges::find(PLAIN, std::wstring_view(stem)) != PLAIN.end()) return true;
    // The length test keeps COM10 out, and the digit range keeps COM0 out.
    return stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) &&
           stem[3] >= L'1' && stem[3] <= L'9';
}

}  // namespace

std::optional<EntryKind> device_kind_by_name(const std::filesystem::path& path) {
    const std::wstring text = path.wstring();
    const std::wstring_view view(text);
    for (std::wstring_view prefix : {std::wstring_view(L"\\\\.\\"), std::wstring_view(L"\\\\?\\"),
                                     std::wstring_view(L"//./"), std::wstring_view(L"//?/")}) {
        if (!view.starts_with(prefix)) continue;
        const std::wstring rest = upper(view.substr(prefix.size()));
        // Tested before the break below, so pipes are recognised under both the dot and the
        // question mark prefixes.
        if (rest.starts_with(L"PIPE\\") || rest.starts_with(L"PIPE/")) return EntryKind::Fifo;
        // \\?\ is also the spelling of long ordinary paths (\\?\C:\..., \\?\UNC\...).
        if (prefix[2] == L'?') break;
        if (is_drive(rest)) {
            // "\\.\C:" is the volume itself. With a path after it, the break leads to the file
            // name check, so "\\.\C:\nul" is still a device.
            if (rest.size() == 2) return EntryKind::BlockDevice;
            break;
        }
        if (rest.starts_with(L"PHYSICALDRIVE")) return EntryKind::BlockDevice;
        // Whatever else follows a dot prefix counts as a device, including "\\.\COM10", which the
        // reserved name check would not match.
        return EntryKind::CharDevice;
    }
    const std::wstring name = path.filename().wstring();
    if (!name.empty() && is_reserved_name(name)) return EntryKind::CharDevice;
    return std::nullopt;
}

std::optional<EntryKind> device_kind_of_handle(HANDLE handle) {
    switch (::GetFileType(handle)) {
        case FILE_TYPE_DISK:
            return std::nullopt;
        case FILE_TYPE_PIPE:
            return EntryKind::Fifo;
        // GetFileType also returns FILE_TYPE_UNKNOWN when it fails, so a bad handle is reported as
        // a device and not as a disk file.
        default:
            return EntryKind::CharDevice;
    }
}

}  // namespace tarnwick::platform::win32
