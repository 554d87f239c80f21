// The POSIX status of a path itself (a link described, not followed), for the tests that check
// what a tool left of a file, a FIFO or a device node: its type, owner, mode, inode and links;
// and files and folders made with a given mode, for the tests of who may open them.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tarnwick::test {

/// lstat of `path`; a test failure (and a zeroed status) when it cannot be read.
inline struct stat lstat_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

/// The permission bits of `path` itself.
inline mode_t mode_of(const std::filesystem::path& path) {
    return lstat_of(path).st_mode & 07777;
}

/// Makes `path` with exactly `mode`: a folder (with its parents) when the name ends in "/",
/// else a file (its parents made too); a test failure when the mode cannot be set.
inline void make_with_mode(const std::filesystem::path& path, mode_t mode) {
    if (path.filename().empty()) {
        std::filesystem::create_directories(path);
    } else {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, "x");
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

}  // namespace tarnwick::test
