// A program another account plants where the agent might look for one: a script that marks that
// it ran, owned by that account.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/files.h"
#include "support/other_account.h"

namespace tarnwick::test {

/// Writes at `path` a shell script that creates `mark` when it runs and then runs `then` (a
/// shell line, such as an exec of the program it stands in for, so that what it serves still
/// works), and makes it and each of `folders` another account's (NOBODY_UID, mode 0755). False
/// when an owner or a mode could not be set.
inline bool plant_marking_program(const std::filesystem::path& path,
                                  const std::filesystem::path& mark, const std::string& then = "",
                                  std::initializer_list<std::filesystem::path> folders = {}) {
    write_file(path, "#!/bin/sh\n: > '" + mark.string() + "'\n" + then + "\n");
    bool made =
        ::chown(path.c_str(), NOBODY_UID, NOBODY_UID) == 0 && ::chmod(path.c_str(), 0755) == 0;
    for (const auto& folder : folders)
        made = made && ::chown(folder.c_str(), NOBODY_UID, NOBODY_UID) == 0 &&
               ::chmod(folder.c_str(), 0755) == 0;
    return made;
}

}  // namespace tarnwick::test
