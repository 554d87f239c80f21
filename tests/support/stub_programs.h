// Stand-in programs for tests: small POSIX shell scripts in a folder of their own, put first
// among the system's folders that the agent takes its own programs from, for programs that do
// not exist here (tasklist, taskkill) or whose behaviour a test must choose (a ping that never
// ends).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "life/test_hooks.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tarnwick::test {

class StubPrograms {
  public:
    /// Writes `name` as an executable shell script running `body`.
    void add(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

    /// A PATH value with this folder first, then this process's PATH (or only this folder).
    std::string search_path(bool only = false) const {
        if (only) return dir_.path().string();
        const char* path = std::getenv("PATH");
        return dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    }

  private:
    TempDir dir_;
};

/// While it lives, the system's own programs that the agent starts for its own work (ping, ps,
/// tar, tasklist, taskkill) are taken from `stubs` first, then (unless `only`) from the fixed
/// system folders: the stand-ins of a build with test hooks. They are judged as code all the
/// same.
class StandInSystemPrograms {
  public:
    explicit StandInSystemPrograms(const StubPrograms& stubs, bool only = false) {
        std::string folders = stubs.dir().string();
        if (!only) folders += ":/usr/sbin:/usr/bin:/sbin:/bin";
        set_env(TEST_HOOK_SYSTEM_FOLDERS, folders);
    }
    ~StandInSystemPrograms() { unset_env(TEST_HOOK_SYSTEM_FOLDERS); }
    StandInSystemPrograms(const StandInSystemPrograms&) = delete;
    StandInSystemPrograms& operator=(const StandInSystemPrograms&) = delete;
};

}  // namespace tarnwick::test
