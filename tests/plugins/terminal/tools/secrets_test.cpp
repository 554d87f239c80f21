// The stored secrets over a temporary data directory: the secret key and its older spellings,
// the credential store first and the protected file when it refuses, lookups, deletes,
// unusable files (read as empty, moved aside before a rewrite) and refused writes.
#include "plugins/terminal/tools/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// The secrets store is tested over an in-memory credential store whose reads, writes and deletes
// can be made to fail. The fixture builds a new store for each use over the same folder and the
// same credentials object, so the tests check what was really kept, not what an object remembers.
// Making credential writes fail is the switch that sends a password to the protected file, which
// is then unprotected or compared byte by byte. One case leaves the fake out and uses the system's
// own credential store.
constexpr std::string_view PASSWORD = "s3cr3t-Pa55";

/// A credential store in memory whose operations can be made to fail.
class FakeCredentials final : public platform::CredentialStore {
  public:
    // A forced failure and a missing entry are different errors: only the second is a NotFound,
    // and both must let a lookup go on to the file.
    Result<std::string> read_password(std::string_view name) override {
        std::lock_guard lock(mu);
        if (fail_reads) return fail("Platform secure storage failure: read");
        auto found = entries.find(std::string(name));
        if (found == entries.end()) return fail("no entry", ErrorKind::NotFound);
        return found->second;
    }
    Result<void> write_password(const platform::GenericCredential& credential) override {
        std::lock_guard lock(mu);
        if (fail_writes) return fail("Platform secure storage failure: write");
        entries[credential.target_name] = credential.password;
        return {};
    }
    // The failure flag is tested first, so a broken store never claims that there is no entry.
    // Otherwise, erasing nothing is a NotFound.
    Result<void> delete_password(std::string_view name) override {
        std::lock_guard lock(mu);
        if (fail_deletes) return fail("Platform secure storage failure: Windows error code 5");
        if (entries.erase(std::string(name)) == 0) return fail("no entry", ErrorKind::NotFound);
        return {};
    }

    std::mutex mu;
    std::map<std::string, std::string> entries;
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_deletes = false;
};

/// Every regular file below `root` with its content.
std::string all_file_bytes(const fs::path& root) {
    // The contents are joined without separators because the result serves only for searching. A
    // match across two files could raise a false alarm, but no clear password can be missed.
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) all += read_file(entry.path());
    return all;
}

class SecretsTest : public ::testing::Test {
  protected:
    SecretsStore store() const {
        return SecretsStore(dir_.path(), credentials_, platform::protection_paths(dir_.path()));
    }
    fs::path file() const { return dir_ / "tarnwick-secrets.json"; }
    // If the file cannot be unprotected, the failure is recorded and "null" is parsed in its
    // place, so the comparison that follows fails without an exception from the parser.
    json file_json() const {
        auto plain = store().dpapi_unprotect(read_file(file()));
        EXPECT_TRUE(plain);
        return json::parse(plain.value_or("null"));
    }

    TempDir dir_;
    std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>();
};

TEST(SecretKeys, NormaliseAndOlderSpellings) {
    struct Case {
        std::string_view target;
        std::string_view key;
        std::vector<std::string> legacy;
    };
    // Missing parts are filled in with root and 22, and a port that is no number, as in
    // "gateway:x", becomes 22 in the key. The older spellings keep the target as written, followed
    // by the form without ":22" if it ended so; ":2222" is not cut. For "gateway:22" that gives
    // "ssh:gateway:22", then "ssh:gateway".
    const Case cases[] = {
        {"gateway", "ssh:root@gateway:22", {"ssh:gateway"}},
        {"root@gateway", "ssh:root@gateway:22", {"ssh:root@gateway"}},
        {"root@gateway:22", "ssh:root@gateway:22", {"ssh:root@gateway:22", "ssh:root@gateway"}},
        {"gateway:22", "ssh:root@gateway:22", {"ssh:gateway:22", "ssh:gateway"}},
        {"admin@gateway:2222", "ssh:admin@gateway:2222", {"ssh:admin@gateway:2222"}},
        {"gateway:x", "ssh:root@gateway:22", {"ssh:gateway:x"}},
        {":22", "ssh:root@:22", {"ssh::22", "ssh:"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_secret_target(c.target), c.key) << c.target;
        EXPECT_EQ(legacy_secret_keys(c.target), c.legacy) << c.target;
    }
    auto entry = keychain_entry("ssh:root@gateway:22");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->target_name, "ssh:root@gateway:22.tarnwick-command");
    EXPECT_EQ(entry->user_name, "ssh:root@gateway:22");
    // A key of 40000 characters is too long for a credential entry, and that is reported as a
    // failure, not cut short.
    EXPECT_FALSE(keychain_entry(std::string(40000, 'h')));
}

TEST(SecretsStore, TheSystemCredentialStoreKeepsNoClearPasswordAndNoSecretsFile) {
    TempDir dir;
    const auto store = SecretsStore::in_data_dir(dir.path());
    ASSERT_TRUE(store.store_secret("gateway", PASSWORD));
    for (std::string_view spelling : {"gateway", "root@gateway:22", "root@gateway", "gateway:22"})
        EXPECT_EQ(store.lookup_secret(spelling).value_or(""), PASSWORD) << spelling;
    // A target that was never stored finds nothing, so the matches above are not answers given to
    // just any name.
    EXPECT_FALSE(store.lookup_secret("other"));
    EXPECT_FALSE(fs::exists(dir / "tarnwick-secrets.json"));
    EXPECT_EQ(all_file_bytes(dir.path()).find(PASSWORD), std::string::npos);

    // The delete uses a spelling other than the one stored under, and the lookup uses the first
    // one again.
    ASSERT_TRUE(store.delete_secret("root@gateway"));
    EXPECT_FALSE(store.lookup_secret("gateway"));
}

TEST_F(SecretsTest, ARefusingCredentialStoreSendsThePasswordToTheProtectedFile) {
    credentials_->fail_writes = true;
    ASSERT_TRUE(store().store_secret("gateway", PASSWORD));

    EXPECT_TRUE(read_file(file()).starts_with("TARNWICKDPA1"));
    EXPECT_EQ(all_file_bytes(dir_.path()).find(PASSWORD), std::string::npos);
    // The file is keyed by the completed target, not by "gateway" as it was passed in.
    EXPECT_EQ(file_json(), json({{"ssh:root@gateway:22", PASSWORD}}));
    EXPECT_EQ(store().lookup_secret("root@gateway:22").value_or(""), PASSWORD);

    // A second store keeps the first entry.
    ASSERT_TRUE(store().store_secret("admin@db:2222", "other"));
    EXPECT_EQ(file_json().size(), 2u);
}

TEST_F(SecretsTest, OlderSpellingsAreFoundInTheCredentialStoreAndTheFile) {
    // The entry lies under the form without the port. Looking up "admin@gateway:22" tries the full
    // key first, then the older spellings, and the one with ":22" cut off matches.
    credentials_->entries["ssh:admin@gateway.tarnwick-command"] = "old";
    EXPECT_EQ(store().lookup_secret("admin@gateway:22").value_or(""), "old");

    // In the file the first key present decides, also when it holds no text.
    ASSERT_TRUE(store().write_secrets_file(
        {{"ssh:root@db:22", 7}, {"ssh:db", "legacy"}, {"ssh:admin@web", "w"}}));
    // For "db" the key "ssh:root@db:22" comes first and holds the number 7, so the search ends
    // with nothing although "ssh:db" has a text.
    EXPECT_FALSE(store().lookup_secret("db"));
    EXPECT_EQ(store().lookup_secret("admin@web:22").value_or(""), "w");

    // A credential store that fails to read, as opposed to one without the entry, must not hide
    // what the file holds.
    credentials_->fail_reads = true;
    EXPECT_EQ(store().lookup_secret("admin@web:22").value_or(""), "w");
}

TEST_F(SecretsTest, APlainFileIsReadAndRewrittenProtected) {
    write_file(file(), R"({"ssh:root@gateway:22":"plain-pw"})");
    EXPECT_EQ(store().lookup_secret("gateway").value_or(""), "plain-pw");

    credentials_->fail_writes = true;
    // Storing another secret reads the plain file, adds to it and writes everything back
    // protected, so the older password survives and is no longer in clear.
    ASSERT_TRUE(store().store_secret("db", "x"));
    EXPECT_TRUE(read_file(file()).starts_with("TARNWICKDPA1"));
    EXPECT_EQ(file_json(), json({{"ssh:root@db:22", "x"}, {"ssh:root@gateway:22", "plain-pw"}}));
}

TEST_F(SecretsTest, AnUnusableFileReadsAsEmptyAndIsMovedAsideBeforeARewrite) {
    // These are three ways to be unusable: the protected header with a body that cannot be opened,
    // text that is no JSON, and JSON that is no object.
    const std::string contents[] = {
        "TARNWICKDPA1 sealed on another machine",
        "not json",
        "[]",
    };
    for (const auto& content : contents) {
        // The file moved aside in the round before is removed, so the check below sees this
        // round's content.
        fs::remove(dir_ / "tarnwick-secrets.json.bad");
        write_file(file(), content);
        EXPECT_TRUE(store().load_secrets_file().empty()) << content;
        EXPECT_FALSE(store().lookup_secret("gateway")) << content;

        // Capturing begins after the reads above, so the single expected line belongs to the
        // rewrite alone.
        test::LogCapture log("terminal");
        credentials_->fail_writes = true;
        ASSERT_TRUE(store().store_secret("gateway", PASSWORD));
        // The old bytes are kept unchanged in the file moved aside, while the new file holds just
        // the secret being stored.
        EXPECT_EQ(read_file(dir_ / "tarnwick-secrets.json.bad"), content);
        EXPECT_EQ(file_json(), json({{"ssh:root@gateway:22", PASSWORD}}));
        const auto lines = log.messages();
        ASSERT_EQ(lines.size(), 1u) << content;
        EXPECT_NE(lines[0].find("moved it aside"), std::string::npos);
        EXPECT_EQ(lines[0].find(PASSWORD), std::string::npos);
    }
}

TEST_F(SecretsTest, AFileThatCannotBeWrittenFailsTheChangeWithOneLogLine) {
    credentials_->fail_writes = true;
    ASSERT_TRUE(store().store_secret("kept", PASSWORD));
    const std::string before = read_file(file());
    const auto staged = dir_ / "tarnwick-secrets.json.tmp";
    // A folder takes the place of the file that is written first, so opening that file fails. The
    // entry inside keeps the folder from being removed as an empty one.
    fs::create_directories(staged / "x");
    test::LogCapture logs("terminal");
    // Both changes run while the list is built, before the loop body starts, and in the order
    // written. The first log line therefore belongs to the storing call, the second to the delete.
    for (const auto& change :
         {store().store_secret("gateway", "other"), store().delete_secret("kept")}) {
        ASSERT_FALSE(change);
        EXPECT_TRUE(change.error().to_string().starts_with("Keychain error: write " +
                                                           staged.string() + ": "))
            << change.error().to_string();
    }
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(
        messages[0].starts_with("[tarnwick-agent] stored secrets NOT changed: "
                                "Keychain error: write " +
                                staged.string()))
        << messages[0];
    // A failed change leaves the earlier secrets as they were, byte for byte.
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(SecretsTest, WhenProtectionFailsNothingIsWritten) {
    // An ordinary file stands where the key's parent folder would have to be, so no key can be
    // created or read below it.
    write_file(dir_ / "not-a-folder", "");
    const platform::ProtectionPaths unusable{dir_ / "not-a-folder" / "key", dir_ / "credentials"};
    // Where protection works without that key file the setup breaks nothing, so the case is
    // skipped there instead of failing.
    if (platform::protect_data(unusable, "x"))
        GTEST_SKIP() << "this system's data protection keeps no key file to break";
    const SecretsStore broken(dir_.path(), credentials_, unusable);
    // With the credential store refusing as well, the file is the last place left, and the
    // password must be given up before it is written there in clear.
    credentials_->fail_writes = true;
    auto stored = broken.store_secret("gateway", PASSWORD);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().to_string().starts_with(
        "Keychain error: refusing to persist secrets unprotected ("))
        << stored.error().to_string();
    EXPECT_EQ(stored.error().to_string().find(PASSWORD), std::string::npos);
    // Neither the final file nor the one written before it may exist, so the refusal comes before
    // any writing.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(dir_ / "tarnwick-secrets.json.tmp"));
}

TEST_F(SecretsTest, DeleteClearsEveryKeyAndLeavesAnUntouchedFileUnwritten) {
    // The same secret lies under the full key and under an older spelling, in the credential store
    // and in the file. If one copy stayed, a later lookup would still find the password.
    credentials_->entries["ssh:root@gateway:22.tarnwick-command"] = "a";
    credentials_->entries["ssh:root@gateway.tarnwick-command"] = "b";
    ASSERT_TRUE(store().write_secrets_file(
        {{"ssh:root@gateway:22", "a"}, {"ssh:root@gateway", "b"}, {"ssh:root@db:22", "c"}}));
    ASSERT_TRUE(store().delete_secret("root@gateway:22"));
    EXPECT_TRUE(credentials_->entries.empty());
    EXPECT_EQ(file_json(), json({{"ssh:root@db:22", "c"}}));

    // Nothing stored: "deleted" all the same, and the file keeps its bytes.
    const std::string before = read_file(file());
    ASSERT_TRUE(store().delete_secret("nowhere"));
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(SecretsTest, ACredentialEntryThatSurvivesIsReportedAfterTheFileIsCleaned) {
    ASSERT_TRUE(store().write_secrets_file({{"ssh:root@gateway:22", "a"}}));
    // Deletes now fail with an error that is not NotFound, so it is unknown whether an entry
    // remains, and the delete as a whole has to report a failure.
    credentials_->fail_deletes = true;
    auto deleted = store().delete_secret("root@gateway:22");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().to_string(),
              "Keychain error: keychain entry survives delete (legacy: Platform secure storage "
              "failure: Windows error code 5) \u2014 password NOT fully removed");
    // The file was cleaned despite the failure: it still exists, but holds an empty object.
    EXPECT_EQ(file_json(), json::object());
}

TEST_F(SecretsTest, TheSessionManagerLookupTakesTheTargetAsWritten) {
    credentials_->entries["ssh:admin@gateway:2222.tarnwick-command"] = "p1";
    // The lookup owns its own copy of the store, which still shares the fake credentials with the
    // fixture.
    auto lookup = secret_lookup(std::make_shared<const SecretsStore>(store()));
    EXPECT_EQ(lookup("admin@gateway:2222").value_or(""), "p1");
    // Without a port the target means port 22, which is another key than the one stored for 2222,
    // so no password may be handed out.
    EXPECT_FALSE(lookup("admin@gateway"));
}

}  // namespace
}  // namespace tarnwick::terminal
