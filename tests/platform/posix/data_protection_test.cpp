// POSIX data protection (AES-256-GCM under the machine key file) and the credential store of
// sealed files.
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// Every regular file below `root` with its content.
std::string all_file_bytes(const fs::path& root) {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) all += read_file(entry.path());
    return all;
}

TEST(DataProtection, RoundTripsAndCreatesAnOwnerOnlyKey) {
    TempDir dir;
    const auto paths = protection_paths(dir.path() / "data");
    const std::string plain = std::string("hunter2-\0-bytes", 15);

    auto sealed = protect_data(paths, plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
    EXPECT_EQ(mode_of(paths.machine_key), 0600u);
    EXPECT_EQ(fs::file_size(paths.machine_key), 32u);

    auto opened = unprotect_data(paths, *sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);

    // A fresh nonce each time: the same input never seals the same way twice.
    auto again = protect_data(paths, plain);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);
    EXPECT_TRUE(protect_data(paths, "").has_value());
}

TEST(DataProtection, FailsWithAnotherKeyAlteredDataOrNoKey) {
    TempDir dir;
    const auto paths = protection_paths(dir.path());
    auto sealed = protect_data(paths, "secret text");
    ASSERT_TRUE(sealed);

    std::string altered = *sealed;
    altered[altered.size() / 2] ^= 0x01;
    EXPECT_FALSE(unprotect_data(paths, altered));
    EXPECT_FALSE(unprotect_data(paths, sealed->substr(0, 10)));

    // Another machine: another key.
    TempDir other;
    const auto other_paths = protection_paths(other.path());
    ASSERT_TRUE(protect_data(other_paths, "x"));
    EXPECT_FALSE(unprotect_data(other_paths, *sealed));

    // No key at all: opening creates none.
    TempDir empty;
    EXPECT_FALSE(unprotect_data(protection_paths(empty.path()), *sealed));
    EXPECT_FALSE(fs::exists(empty.path() / MACHINE_KEY_FILE_NAME));
}

TEST(DataProtection, RefusesAKeyFileOfTheWrongSizeAndKeepsIt) {
    TempDir dir;
    const auto paths = protection_paths(dir.path());
    write_file(paths.machine_key, "short");
    EXPECT_FALSE(protect_data(paths, "x"));
    EXPECT_EQ(read_file(paths.machine_key), "short");
}

TEST(CredentialStore, WritesReadsAndDeletesSealedOwnerOnlyEntries) {
    TempDir dir;
    const auto paths = protection_paths(dir.path());
    auto store = system_credential_store(paths);

    auto missing = store->read_password("ssh:root@gateway:22.tarnwick-command");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    ASSERT_TRUE(store->write_password({"ssh:root@gateway:22.tarnwick-command",
                                       "ssh:root@gateway:22", "comment", "pa55-w\xc3\xb6rd"}));
    ASSERT_TRUE(store->write_password({"other.tarnwick-command", "other", "", "second"}));
    EXPECT_EQ(mode_of(paths.credentials), 0700u);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(paths.credentials)) {
        ++entries;
        EXPECT_EQ(mode_of(entry.path()), 0600u);
        // Named by a digest, not by the target name.
        EXPECT_EQ(entry.path().filename().string().size(), 64u);
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(all_file_bytes(dir.path()).find("pa55"), std::string::npos);

    EXPECT_EQ(store->read_password("ssh:root@gateway:22.tarnwick-command").value_or(""),
              "pa55-w\xc3\xb6rd");
    ASSERT_TRUE(store->write_password({"other.tarnwick-command", "other", "", "replaced"}));
    EXPECT_EQ(store->read_password("other.tarnwick-command").value_or(""), "replaced");

    ASSERT_TRUE(store->delete_password("other.tarnwick-command"));
    auto deleted = store->delete_password("other.tarnwick-command");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, ErrorKind::NotFound);
    EXPECT_FALSE(store->read_password("other.tarnwick-command"));
}

TEST(CredentialStore, AnEntryUnderAnotherKeyIsAFailureNotAPassword) {
    TempDir dir;
    const auto paths = protection_paths(dir.path());
    auto store = system_credential_store(paths);
    ASSERT_TRUE(store->write_password({"t.tarnwick-command", "t", "", "pw"}));
    fs::remove(paths.machine_key);
    ASSERT_TRUE(protect_data(paths, "new key"));

    auto read = store->read_password("t.tarnwick-command");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(read.error().message.starts_with("Platform secure storage failure: "));
}

}  // namespace
}  // namespace tarnwick::platform
