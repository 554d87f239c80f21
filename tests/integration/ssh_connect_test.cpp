// Connecting and authenticating against a real OpenSSH server: keys of several kinds, with
// and without a passphrase, passwords of a real account, rejected credentials, host-key
// pinning and refusal; keyboard-interactive against a scripted server.
#include "tools/ssh/connect.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "support/fifo.h"
#include "support/kbdint_server.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "tools/ssh/known_hosts.h"

namespace tarnwick::ssh {
namespace {

// Each test gets a new fixture, so its server and pin store start fresh and a host key pinned in
// one test is unknown to the next. Within a test, every connect() shares the one store, so a later
// connection is checked against what an earlier one pinned. failure() flattens both outcomes into
// a string: an unexpected success then shows up as "connected" in a failed comparison.
class SshConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWICK_REQUIRE_SSHD();
        sshd_ = std::make_unique<test::Sshd>();
    }

    // An absent optional means the credential is not offered at all. With a key path given, the
    // password serves as the key's passphrase. Always logs in as root, so tests for another
    // account call ssh_connect_blocking themselves.
    std::expected<SshConnection, CommandError> connect(std::optional<std::string> password,
                                                       std::optional<std::string> key_path,
                                                       std::string host = "127.0.0.1") {
        return ssh_connect_blocking(host, sshd_->port(), "root", password, key_path,
                                    SshConnectOptions{store()});
    }
    std::filesystem::path store() const { return dir_ / std::string(KNOWN_HOSTS_FILE); }
    std::string failure(const std::expected<SshConnection, CommandError>& r) {
        return r ? std::string("connected") : r.error().to_string();
    }

    test::TempDir dir_;
    std::unique_ptr<test::Sshd> sshd_;
};

// All three logins go to one server through one store: the first pins the host key and the next
// two have to match it.
TEST_F(SshConnectTest, KeysOfEachKindAuthenticate) {
    struct Case {
        std::string type;
        std::string passphrase;
    };
    for (const Case& c : {Case{"ed25519", ""}, Case{"rsa", ""}, Case{"ecdsa", "s3cret"}}) {
        auto key = dir_ / ("key_" + c.type);
        ASSERT_TRUE(test::make_key(key, c.type, c.passphrase));
        // The server is given the public half, which make_key leaves beside the private key under
        // the same name plus ".pub".
        sshd_->authorize(key.string() + ".pub");
        std::optional<std::string> pass;
        // Keys without a passphrase connect with no password at all, so they also cover a key used
        // on its own.
        if (!c.passphrase.empty()) pass = c.passphrase;
        auto conn = connect(pass, key.string());
        ASSERT_TRUE(conn) << c.type << ": " << failure(conn);
        EXPECT_EQ(conn->host, "127.0.0.1");
        EXPECT_EQ(conn->user, "root");
    }
    // Pins are filed under user, host and port, so three logins with different client keys still
    // leave one entry.
    auto pinned = load_known_hosts(store());
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->size(), 1u);
    EXPECT_TRUE(pinned->contains("root@127.0.0.1:" + std::to_string(sshd_->port())));
}

TEST_F(SshConnectTest, FailuresCarryTheirTexts) {
    auto stranger = dir_ / "stranger";
    ASSERT_TRUE(test::make_key(stranger, "ed25519"));
    auto locked = dir_ / "locked";
    ASSERT_TRUE(test::make_key(locked, "ed25519", "right"));
    const std::string prefix = "SSH connection failed to 127.0.0.1: ";
    // This key loads but was never authorized. Although a password is passed too, the expected
    // text is the public key rejection, not the password one.
    EXPECT_EQ(failure(connect("pw", stranger.string())),
              prefix + "public key authentication rejected");
    EXPECT_EQ(failure(connect("wrong-password", std::nullopt)),
              prefix + "password authentication rejected (password or keyboard-interactive)");
    EXPECT_EQ(failure(connect(std::nullopt, std::nullopt)),
              prefix + "no authentication method provided (password or key_path required)");
    // The passphrase is wrong here, so the key fails to load; only the start of the text is
    // compared, and the reason after it is left open.
    EXPECT_TRUE(failure(connect("wrong", locked.string()))
                    .starts_with(prefix + "load private key failed: "));
    EXPECT_TRUE(failure(connect(std::nullopt, (dir_ / "missing").string()))
                    .starts_with(prefix + "load private key failed: "));
    // Names under .invalid are reserved and never resolve. The key is one the server accepts, so
    // the lookup is the only thing that can fail.
    EXPECT_TRUE(
        failure(connect(std::nullopt, sshd_->client_key().string(), "no-such-host.invalid"))
            .starts_with("SSH connection failed to no-such-host.invalid: connect failed: "));
}

TEST_F(SshConnectTest, NoMethodStillPinsTheHostKey) {
    // The result is dropped on purpose: this connection fails for want of a credential, and the
    // pin it leaves behind is what counts. The host key is settled before authentication.
    connect(std::nullopt, std::nullopt);
    auto pinned = load_known_hosts(store());
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->size(), 1u);
}

TEST_F(SshConnectTest, ChangedHostKeyIsRefused) {
    ASSERT_TRUE(connect(std::nullopt, sshd_->client_key().string()));
    // Taken after the first login has written the pin, to be compared with the store once the
    // changed key was refused.
    std::string before = test::read_file(store());
    sshd_->new_host_key();
    std::string identity = "root@127.0.0.1:" + std::to_string(sshd_->port());
    std::string text = failure(connect(std::nullopt, sshd_->client_key().string()));
    // The text is checked from both ends because the fingerprints in the middle differ from run to
    // run.
    EXPECT_TRUE(
        text.starts_with("SSH connection failed to 127.0.0.1: connect failed: host key "
                         "CHANGED for " +
                         identity + " (pinned SHA256:"))
        << text;
    EXPECT_TRUE(
        text.ends_with("— refused; if the server's key was replaced on purpose, remove "
                       "the entry for " +
                       identity + " from tarnwick-known-hosts.json and connect again"))
        << text;
    // A refusal must leave the old pin in place; if the new key were stored, the next attempt
    // would accept it.
    EXPECT_EQ(test::read_file(store()), before);
}

TEST_F(SshConnectTest, UnreadableStoreRefusesWithUnknownServerKey) {
    // Valid JSON, but an array. It must not pass for an empty store, or the server would be pinned
    // as on a first connection.
    std::ofstream(store()) << "[]";
    EXPECT_EQ(failure(connect(std::nullopt, sshd_->client_key().string())),
              "SSH connection failed to 127.0.0.1: connect failed: Unknown server key");
}

// A key path or a store that names a FIFO is refused at once, not waited on.
TEST_F(SshConnectTest, FifosForTheKeyOrTheStoreAreRefusedAtOnce) {
    const std::string prefix = "SSH connection failed to 127.0.0.1: ";
    {
        const test::Fifo key(dir_ / "key-fifo");
        const std::string text = test::without_waiting_on(
            key, [&] { return failure(connect(std::nullopt, key.path().string())); });
        EXPECT_EQ(text, prefix + "load private key failed: cannot read " + key.path().string() +
                            ": not a regular file: a FIFO (named pipe)");
        EXPECT_TRUE(key.intact());
    }
    // A directory is refused by the same regular-file rule, with its own ending to the text.
    const std::string folder = dir_.path().string();
    EXPECT_EQ(failure(connect(std::nullopt, folder)),
              prefix + "load private key failed: cannot read " + folder +
                  ": not a regular file: a directory");
    // The FIFO needs a free path; remove() does nothing if no store was written yet.
    std::filesystem::remove(store());
    const test::Fifo pins(store());
    EXPECT_EQ(
        test::without_waiting_on(
            pins, [&] { return failure(connect(std::nullopt, sshd_->client_key().string())); }),
        prefix + "connect failed: Unknown server key");
    EXPECT_TRUE(pins.intact());
}

TEST_F(SshConnectTest, APasswordLogsIntoARealAccount) {
    test::SystemUser user("Tw-pass-1");
    ASSERT_TRUE(user.created()) << "useradd/chpasswd failed (needs root)";
    auto conn = ssh_connect_blocking("127.0.0.1", sshd_->port(), user.name(), user.password(),
                                     std::nullopt, SshConnectOptions{store()});
    ASSERT_TRUE(conn) << failure(conn);
    EXPECT_EQ(conn->user, user.name());
    // The same store is used again, so the pin matches and the password is the only cause of the
    // failure.
    auto wrong =
        ssh_connect_blocking("127.0.0.1", sshd_->port(), user.name(), std::string("Tw-pass-2"),
                             std::nullopt, SshConnectOptions{store()});
    EXPECT_EQ(failure(wrong),
              "SSH connection failed to 127.0.0.1: password authentication rejected (password or "
              "keyboard-interactive)");
}

// The password is refused; what the keyboard-interactive exchange then does, by script.
TEST(SshKeyboardInteractive, AnswersPromptsRoundByRoundWithinFourRequests) {
    TARNWICK_REQUIRE_PARAMIKO();
    test::KbdintServer server;
    ASSERT_TRUE(server.ready());
    test::TempDir dir;
    // The user name picks the server's script; the password stays "pw" throughout, so it can be
    // recognized among the logged answers.
    auto connect = [&](const std::string& user) {
        auto r = ssh_connect_blocking("127.0.0.1", server.port(), user, std::string("pw"),
                                      std::nullopt, SshConnectOptions{dir / "known.json"});
        return r ? std::string("connected") : r.error().to_string();
    };
    const std::string rejected =
        "SSH connection failed to 127.0.0.1: password authentication rejected (password or "
        "keyboard-interactive)";

    // Hidden code prompt empty, hidden PASSCODE and Password the password, echoed prompt empty.
    EXPECT_EQ(connect("passcode"), "connected");
    // Four information requests answered, then the server's success is not looked at.
    EXPECT_EQ(connect("rounds"), rejected);
    // Only public keys offered: rejected without an exchange.
    EXPECT_EQ(connect("keyonly"), rejected);

    std::vector<nlohmann::json> lines;
    std::stringstream log(server.log());
    // The log holds one JSON object per line; a malformed line makes parse() throw and fails the
    // test.
    for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
    // Collects one user's answers, one array per round in log order. Every record needs a "user"
    // field, since reading a missing key from a const object is undefined.
    auto of = [&](const std::string& user) {
        std::vector<nlohmann::json> mine;
        for (const auto& l : lines)
            if (l["user"] == user && l.contains("answers")) mine.push_back(l["answers"]);
        return mine;
    };
    // Two rounds: three prompts answered "", "pw" and "", then a single one answered "pw". array()
    // keeps that lone answer an array, where plain braces could be read as the bare string.
    EXPECT_EQ(of("passcode"), (std::vector<nlohmann::json>{nlohmann::json::array({"", "pw", ""}),
                                                           nlohmann::json::array({"pw"})}));
    EXPECT_EQ(of("rounds").size(), 4u);
    // Checks records of every sort, not just those with answers, so even an exchange that was
    // merely started would show.
    for (const auto& l : lines) EXPECT_NE(l["user"], "keyonly") << l;
}

}  // namespace
}  // namespace tarnwick::ssh
