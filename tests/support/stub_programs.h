// Stand-in programs for tests: small POSIX shell scripts in a folder of their own, put first
// on the search path of the children a tool starts, for programs that do not exist here
// (tasklist, taskkill) or whose behaviour a test must choose (a ping that never ends).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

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

    /// The search path with the stubs first (`only`: the stubs and nothing else, beside the
    /// few programs the scripts themselves use).
    std::string search_path(bool only = false) const {
        if (only) return dir_.path().string();
        const char* path = std::getenv("PATH");
        return dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    }

  private:
    TempDir dir_;
};

}  // namespace tarnwick::test
