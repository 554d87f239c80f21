// The host-key trust store: pinning on first use, silent acceptance of the pinned key, refusal
// of a changed key, unreadable stores, the file's form, and concurrent pins.
#include "tools/ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::ssh {
namespace {

using test::LogCapture;
using test::TempDir;

// Replaces the file's content. Binary mode keeps bytes such as a newline as given on each
// platform, and the temporary stream closes at the end of the statement, so the text is on disk
// before a check reads it.
void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

class KnownHostsTest : public ::testing::Test {
  protected:
    // Only names the file and does not create it, so a test that writes nothing first starts
    // without a store.
    std::filesystem::path path() const { return dir_ / std::string(KNOWN_HOSTS_FILE); }
    std::string file() const { return test::read_file(path()); }

    // GoogleTest builds a new fixture for each test, so pins never carry over from one to the
    // next.
    TempDir dir_;
};

TEST(HostKeyFingerprint, IsSha256OfTheBlobInUnpaddedBase64) {
    // SHA-256 of "abc", Base64 without the trailing "=".
    EXPECT_EQ(host_key_fingerprint("abc"), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
    // The length does not depend on the key: 7 characters of "SHA256:" plus 43 of Base64, since 32
    // digest bytes encode to 44 characters including the dropped "=".
    EXPECT_EQ(host_key_fingerprint("any key").size(), 50u);
}

TEST_F(KnownHostsTest, FirstContactPinsAndLogsThenTheSameKeyIsSilent) {
    LogCapture log("ssh");
    std::string fp = host_key_fingerprint("key-1");
    auto verdict = check_host_key(path(), "root@192.0.2.10:22", "key-1");
    EXPECT_TRUE(std::holds_alternative<HostKeyAccepted>(verdict));
    // The whole file is compared, so the form is fixed as compact JSON without spaces or a final
    // newline.
    EXPECT_EQ(file(), R"({"root@192.0.2.10:22":")" + fp + R"("})");
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "[tarnwick-agent] ssh: TOFU trust root@192.0.2.10:22 fp=" + fp);

    // An unchanged write time shows that a matching key does not rewrite the store, which equal
    // content alone could not prove.
    auto before = std::filesystem::last_write_time(path());
    verdict = check_host_key(path(), "root@192.0.2.10:22", "key-1");
    EXPECT_TRUE(std::holds_alternative<HostKeyAccepted>(verdict));
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(path()), before);
}

TEST_F(KnownHostsTest, ChangedKeyIsRefusedAndThePinKept) {
    // Pins the key before the log capture starts, so the line about first trust is not among the
    // messages counted below.
    check_host_key(path(), "root@192.0.2.10:22", "key-1");
    std::string pinned = file();
    LogCapture log("ssh");
    auto verdict = check_host_key(path(), "root@192.0.2.10:22", "key-2");
    auto* changed = std::get_if<HostKeyChanged>(&verdict);
    // Another verdict gives a null pointer here, so the test has to stop before the fields are
    // read.
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->pinned, host_key_fingerprint("key-1"));
    EXPECT_EQ(changed->offered, host_key_fingerprint("key-2"));
    EXPECT_EQ(file(), pinned);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              "[tarnwick-agent] ssh: host key CHANGED for root@192.0.2.10:22 (old=" +
                  changed->pinned + ", new=" + changed->offered + ") — refused");
}

TEST_F(KnownHostsTest, OtherPortsAndUsersAreOtherEntriesAndNonTextPinsCountAsAbsent) {
    // The number stored for the first identity is no fingerprint, so that identity is pinned as if
    // new instead of being refused as changed. The nested "zz" value belongs to no host and must
    // survive the rewrites.
    write_text(path(), R"({"zz":[1,{"b":2}],"root@192.0.2.10:22":5})"
                       "\n");
    for (const char* id : {"root@192.0.2.10:22", "root@192.0.2.10:2222", "admin@192.0.2.10:22"})
        EXPECT_TRUE(std::holds_alternative<HostKeyAccepted>(check_host_key(path(), id, "k")));
    std::string fp = host_key_fingerprint("k");
    // Names come out in byte order although "zz" stood first in the input, and the number 5 has
    // given way to a fingerprint. The newline after the object is gone.
    EXPECT_EQ(file(), R"({"admin@192.0.2.10:22":")" + fp + R"(","root@192.0.2.10:22":")" + fp +
                          R"(","root@192.0.2.10:2222":")" + fp + R"(","zz":[1,{"b":2}]})");
}

TEST_F(KnownHostsTest, UnreadableStoresRefuseEveryKeyAndStayUntouched) {
    // In order: an empty file, an array, an object behind a byte order mark, a cut-off object, and
    // text after the object. An empty file is thus not treated like a missing one, which counts as
    // first contact.
    for (std::string_view content : {"", "[]", "\xEF\xBB\xBF{}", "{\"a\":", "{} x"}) {
        write_text(path(), content);
        LogCapture log("ssh");
        auto verdict = check_host_key(path(), "root@h:22", "k");
        EXPECT_TRUE(std::holds_alternative<HostKeyStoreUnreadable>(verdict)) << content;
        // Writing a new store here would lose pins the damaged file may still hold, and a changed
        // key would then pass as a first contact.
        EXPECT_EQ(file(), content);
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST_F(KnownHostsTest, DuplicateNamesKeepTheLaterValue) {
    std::string fp = host_key_fingerprint("k");
    // Taking the first value would compare the key with "old" and report a change, so acceptance
    // shows that the second one counts.
    write_text(path(), R"({"u@h:22":"old","u@h:22":")" + fp + R"("})");
    EXPECT_TRUE(std::holds_alternative<HostKeyAccepted>(check_host_key(path(), "u@h:22", "k")));
}

TEST_F(KnownHostsTest, MissingFolderAcceptsAndLogsEveryTime) {
    // The folder is never created, so the pin cannot be saved and the second round is a first
    // contact again. Acceptance does not depend on the pin reaching the disk.
    auto missing = dir_ / "absent" / std::string(KNOWN_HOSTS_FILE);
    LogCapture log("ssh");
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(std::holds_alternative<HostKeyAccepted>(check_host_key(missing, "u@h:1", "k")));
    EXPECT_FALSE(std::filesystem::exists(missing));
    auto messages = log.messages();
    // Counts only the trust lines, so other messages logged along the way do not matter.
    EXPECT_EQ(std::count_if(
                  messages.begin(), messages.end(),
                  [](const std::string& m) { return m.find("TOFU trust") != std::string::npos; }),
              2);
}

TEST_F(KnownHostsTest, ConcurrentPinsAllLand) {
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while threads run. All
    // eight threads add their own entry to one file, so an unguarded read and rewrite could drop
    // another thread's pin and leave fewer than 8.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { check_host_key(path(), "u@h:" + std::to_string(i), "k"); });
    for (auto& t : threads) t.join();
    auto store = load_known_hosts(path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 8u);
}

}  // namespace
}  // namespace tarnwick::ssh
