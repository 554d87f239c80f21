// The step a machine folder takes with what it finds at its path, where a folder another
// account made goes, and the private folders made in its stead, the same on every platform.
#include "platform/machine_folder.h"

#include <algorithm>
#include <utility>

#include "platform/random.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

MachineFolderStep machine_folder_step(std::optional<ForeignChange> why) {
    if (!why) return MachineFolderStep::Use;
    switch (*why) {
        case ForeignChange::Access:
            return MachineFolderStep::Close;
        case ForeignChange::Owner:
            return MachineFolderStep::MoveAside;
        case ForeignChange::ReparsePoint:
            return MachineFolderStep::Replace;
        case ForeignChange::NotFolder:
            return MachineFolderStep::Refuse;
    }
    std::unreachable();
}

namespace {

// 128 bits: no account can have made the name before the agent picked it.
constexpr std::size_t FRESH_RANDOM_BYTES = 16;

/// The name of `path` followed by `joint` and FRESH_RANDOM_BYTES random bytes in hexadecimal,
/// beside it.
Result<fs::path> fresh_beside(const fs::path& path, std::string_view joint) {
    auto digits = random_hex(FRESH_RANDOM_BYTES);
    if (!digits) return fail(digits.error());
    // Appended to the name as the system has it, whatever its characters.
    fs::path name = path.filename();
    name += joint;
    name += *digits;
    return path.parent_path() / name;
}

}  // namespace

Result<fs::path> machine_folder_aside_path(const fs::path& path) {
    return fresh_beside(path, MACHINE_FOLDER_ASIDE);
}

Result<fs::path> machine_folder_private_path(const fs::path& path) {
    return fresh_beside(path, MACHINE_FOLDER_PRIVATE);
}

bool is_machine_folder_private_name(const fs::path& path, const fs::path& name) {
    fs::path head = path.filename();
    head += MACHINE_FOLDER_PRIVATE;
    const auto& text = name.native();
    if (!text.starts_with(head.native()) ||
        text.size() != head.native().size() + 2 * FRESH_RANDOM_BYTES)
        return false;
    return std::all_of(text.begin() + head.native().size(), text.end(),
                       [](auto c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<MachineFolder> MachineFolder::make_private(const fs::path& path) {
    auto fresh = machine_folder_private_path(path);
    if (!fresh) return fail(fresh.error());
    return open(*fresh, MissingMachineFolder::Create);
}

std::vector<MachineFolder> MachineFolder::find_private(const fs::path& path) {
    std::vector<fs::path> names;
    std::error_code ec;
    // Names only: each is opened as itself and judged through its handle below.
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (is_machine_folder_private_name(path, it->path().filename()))
            names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    std::vector<MachineFolder> found;
    for (const auto& name : names) {
        if (auto folder = open_existing(path.parent_path() / name))
            found.push_back(std::move(*folder));
    }
    return found;
}

}  // namespace tarnwick::platform
