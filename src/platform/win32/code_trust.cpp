// Win32 reading of the entries check_code judges (platform/code_rule.h): each entry opened as
// itself (a reparse point as the reparse point, its reparse data read through that handle),
// its owner and access list read through the handle, and a folder listed through its own
// handle.
#include "platform/code_trust.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <winioctl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/code_rule.h"
#include "platform/win32/access_list.h"
#include "platform/win32/folder_security.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

/// Room for the largest reparse data the system keeps.
constexpr DWORD REPARSE_DATA_MAX_BYTES = 16 * 1024;

Result<std::vector<unsigned char>> reparse_data(HANDLE entry) {
    std::vector<unsigned char> data(REPARSE_DATA_MAX_BYTES);
    DWORD returned = 0;
    if (!::DeviceIoControl(entry, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                           static_cast<DWORD>(data.size()), &returned, nullptr))
        return fail(win32::last_error());
    data.resize(returned);
    return data;
}

class WindowsEntryReader final : public CodeEntryReader {
  public:
    explicit WindowsEntryReader(std::vector<std::wstring> trusted) : trusted_(std::move(trusted)) {}

    Result<CodeEntry> read(const fs::path& path) override {
        auto opened = win32::open_entry_for(path, win32::FOLDER_RULE_ACCESS);
        if (!opened) return fail(opened.error());
        WindowsEntry entry;
        entry.folder = (opened->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.reparse_point = (opened->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entry.links = opened->links;
        if (entry.reparse_point) {
            auto data = reparse_data(opened->handle.get());
            if (!data) return fail(data.error());
            entry.reparse_data = std::move(*data);
        }
        if (opened->owner) entry.owner = win32::sid_text(opened->owner).value_or(std::wstring());
        entry.access = win32::access_grants(*opened);
        return windows_code_entry(entry, trusted_);
    }

    Result<std::vector<fs::path>> list(const fs::path& folder) override {
        win32::UniqueHandle handle(::CreateFileW(
            folder.wstring().c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!handle) return fail(win32::last_error());
        auto listed = win32::list_folder(handle.get());
        if (!listed) return fail(listed.error());
        std::vector<fs::path> names;
        for (const auto& entry : *listed)
            if (entry.name != L"." && entry.name != L"..") names.emplace_back(entry.name);
        return names;
    }

    bool dot_dot_by_text() const override { return true; }

  private:
    std::vector<std::wstring> trusted_;
};

}  // namespace

Result<std::unique_ptr<CodeEntryReader>> system_code_entry_reader() {
    auto trusted = win32::trusted_owners();
    if (!trusted) return fail(trusted.error());
    return std::unique_ptr<CodeEntryReader>(
        std::make_unique<WindowsEntryReader>(std::move(*trusted)));
}

Result<void> check_code(const CodeToRun& code, const CodeTreeLimits& limits) {
    auto reader = system_code_entry_reader();
    if (!reader) return fail(reader.error());
    return check_code_with(**reader, code, limits);
}

}  // namespace tarnwick::platform
