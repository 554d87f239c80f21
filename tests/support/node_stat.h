// The POSIX status of a path itself (a link described, not followed), for the tests that check
// what a tool left of a file, a FIFO or a device node: its type, owner, mode, inode and links.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnwick::test {

/// lstat of `path`; a test failure (and a zeroed status) when it cannot be read.
inline struct stat lstat_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace tarnwick::test
