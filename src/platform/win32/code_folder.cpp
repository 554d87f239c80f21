// Win32 check of the folders a program or module is run from: from the install folder down to
// the file's own folder, each opened as itself (a reparse point as the reparse point) and
// judged by the folder rule through that handle. A folder that passes cannot be changed by
// another account, so the names below it lead where they led when they were checked.
#include "platform/code_folder.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <fmt/format.h>

#include "platform/folder_rule.h"
#include "platform/win32/access_list.h"
#include "platform/win32/folder_security.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

/// `path` made absolute and normal, without a trailing separator.
Result<fs::path> normal_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        const Error error = Error::from_error_code(ec);
        return fail(error.with_text(fmt::format("{}: {}", path.string(), error.text())));
    }
    if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
    return full;
}

}  // namespace

Result<void> check_code_path(const fs::path& file, const fs::path& root) {
    auto top = normal_absolute(root);
    if (!top) return fail(top.error());
    auto full = normal_absolute(file);
    if (!full) return fail(full.error());
    const fs::path below = full->parent_path().lexically_relative(*top);
    if (below.empty() || *below.begin() == "..")
        return fail(fmt::format("{}: not inside {}", full->string(), top->string()),
                    ErrorKind::InvalidInput);
    auto trusted = win32::trusted_owners();
    if (!trusted) return fail(trusted.error());

    fs::path folder = *top;
    const auto check = [&]() -> Result<void> {
        auto entry = win32::open_entry_for(folder, win32::FOLDER_RULE_ACCESS);
        if (!entry)
            return fail(entry.error().with_text(
                fmt::format("{}: {}", folder.string(), entry.error().text())));
        if (auto why = foreign_change(win32::folder_security(*entry), *trusted))
            return fail(fmt::format("{}: {}", folder.string(), foreign_change_text(*why)),
                        ErrorKind::PermissionDenied);
        return {};
    };
    if (auto checked = check(); !checked) return checked;
    for (const auto& part : below) {
        if (part == ".") continue;
        folder /= part;
        if (auto checked = check(); !checked) return checked;
    }
    return {};
}

}  // namespace tarnwick::platform
