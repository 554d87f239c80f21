// The saved-connection tools (listing, reconnecting by replaying terminal_open, forgetting
// with the stored password) and the stored-secret tools under both their names, over a
// temporary data directory; a call of them cancelled before it began changes nothing.
#include "plugins/terminal/tools/saved.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/blocking.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/ctx.h"
#include "plugins/terminal/tools/secrets.h"
#include "plugins/tool_call.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;

// The saved-connection and stored-secret tools are called through their routes, with the handler
// spawned on a thread pool and the test blocking for the outcome; the last case goes through the
// cancellation race instead. One temporary data directory holds the connections file, the secrets
// and the session logs. Tests prepare state directly in the stores, call a tool, and then compare
// its answer with what the same stores hold. The credential store refuses its work, so passwords
// end up in a file of that directory, where they can be searched for in clear.
constexpr std::string_view PASSWORD = "s3cr3t-Pa55";

/// A credential store that refuses every operation, so that secrets go to the file.
class RefusingCredentials final : public platform::CredentialStore {
  public:
    // This is a plain failure, not a NotFound, so a lookup has to go on to the file even after the
    // credential store reports an error.
    Result<std::string> read_password(std::string_view) override { return fail("refused"); }
    Result<void> write_password(const platform::GenericCredential&) override {
        return fail("refused");
    }
    // Deleting answers NotFound, which counts as nothing left to remove. Another kind of error
    // would make deleting a secret fail with the report that a credential entry survives.
    Result<void> delete_password(std::string_view) override {
        return fail("no entry", ErrorKind::NotFound);
    }
};

class SavedToolsTest : public ::testing::Test {
  protected:
    // Sessions are closed first, while the pool's threads can still run; the join then waits until
    // the pool has no work left. Both happen before a member is destroyed, so no handler outlives
    // the stores or the session table it uses.
    ~SavedToolsTest() override {
        test::close_all(sessions_);
        pool_.join();
    }

    TerminalToolContext context() {
        // The event bus, output store and the other helpers are new for each context; what lasts
        // from call to call is the session table, the two stores and the files on disk.
        TerminalToolContext context{session_log_open(dir_ / "sessions"),
                                    sessions_,
                                    event_bus_new(),
                                    std::make_shared<OutputStore>(),
                                    std::make_shared<DiagRing>(),
                                    std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
                                    std::make_shared<PreRestartRegistry>(dir_ / "pre.json"),
                                    connections_};
        // The tools get the very store object the tests look into, so a change made by a tool is
        // visible through secrets_ at once.
        context.secrets = secrets_;
        return context;
    }

    // The wait for the future keeps the route and the context behind it alive until the handler
    // has finished, also when the overload below passes a temporary route. An exception thrown in
    // the handler is rethrown here.
    ToolOutcome call(const ToolRoute& route, json args) {
        return boost::asio::co_spawn(pool_, route.handler(std::move(args), {}),
                                     boost::asio::use_future)
            .get();
    }
    ToolOutcome call(ToolRoute (*build)(const TerminalToolContext&), json args) {
        return call(build(context()), std::move(args));
    }
    // An unexpected success is recorded with its answer and gives an empty text, so the caller's
    // comparison fails as well instead of reading an error that is not there.
    std::string error_of(ToolRoute (*build)(const TerminalToolContext&), json args) {
        const auto out = call(build, std::move(args));
        EXPECT_FALSE(out) << out->dump();
        return out ? "" : out.error().to_string();
    }

    // The whole map is read, changed and written back, so entries saved earlier stay. Saving the
    // same id again replaces its entry.
    void save(const std::string& id, json entry) {
        auto all = connections_->load_saved_connections();
        all[id] = std::move(entry);
        ASSERT_TRUE(connections_->write_saved_connections(all));
    }

    // Declaration order matters: the stores take their paths from the directory, and the session
    // table takes its options from the shell setup, so both sources have to be built first.
    test::TempDir dir_;
    std::shared_ptr<const SavedConnectionsStore> connections_ =
        std::make_shared<const SavedConnectionsStore>(dir_ / std::string(CONNECTIONS_FILE_NAME));
    std::shared_ptr<const SecretsStore> secrets_ =
        std::make_shared<const SecretsStore>(dir_.path(), std::make_shared<RefusingCredentials>(),
                                             platform::protection_paths(dir_.path()));
    test::ShellSetup shell_;
    SessionManager sessions_ = new_session_manager(shell_.manager_options());
    boost::asio::thread_pool pool_{2};
};

TEST_F(SavedToolsTest, SecretToolsStoreReadAndDeleteUnderBothNames) {
    const auto ctx = context();
    // Both rounds work on the same store under the same target. The second one starts clean
    // because the first ends by deleting what it stored.
    for (auto [set, get, del] :
         {std::tuple{"terminal_secret_set", "terminal_secret_get", "terminal_secret_delete"},
          std::tuple{"secret_set", "secret_get", "secret_delete"}}) {
        const auto set_route = secret_set_route(ctx, set);
        const auto get_route = secret_get_route(ctx, get);
        const auto delete_route = secret_delete_route(ctx, del);
        EXPECT_EQ(set_route.name, set);
        EXPECT_EQ(get_route.name, get);
        EXPECT_EQ(delete_route.name, del);

        EXPECT_EQ(call(set_route, {{"target", "gateway"}, {"password", PASSWORD}}).value(),
                  json("stored"));
        // No file of the data directory holds the password in clear.
        EXPECT_TRUE(read_file(dir_ / "tarnwick-secrets.json").starts_with("TARNWICKDPA1"));
        // The search covers the whole data directory, not just the secrets file, so a clear copy
        // in a log or a leftover file would be found too.
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(read_file(entry.path()).find(PASSWORD), std::string::npos) << entry.path();
        }

        // The password was stored for "gateway". A missing user counts as root and a missing port
        // as 22, so these three spellings lead to the same secret.
        for (auto spelling : {"root@gateway:22", "root@gateway", "gateway:22"})
            EXPECT_EQ(call(get_route, {{"target", spelling}}).value(),
                      json({{"password", PASSWORD}}))
                << spelling;
        // Deleting works under a spelling other than the one used for storing. Asking afterwards
        // is no error: the answer holds a null password.
        EXPECT_EQ(call(delete_route, {{"target", "root@gateway"}}).value(), json("deleted"));
        EXPECT_EQ(call(get_route, {{"target", "gateway"}}).value(), json({{"password", nullptr}}));
    }
    // This pins the length of the description, so changing its text means changing the number
    // here.
    EXPECT_EQ(secret_set_definition().description.size(), 382u);
}

TEST_F(SavedToolsTest, SecretToolsNameTheirMissingArgument) {
    const auto ctx = context();
    const auto set = secret_set_route(ctx, "terminal_secret_set");
    // With both fields missing the target is the one named, and a target that is a number is
    // treated like one that is absent.
    const struct {
        ToolRoute route;
        json args;
        std::string_view field;
    } cases[] = {
        {set, {{"target", "gateway"}}, "password"},
        {set, {{"password", "x"}}, "target"},
        {set, json::object(), "target"},
        {secret_get_route(ctx, "secret_get"), {{"target", 5}}, "target"},
        {secret_delete_route(ctx, "secret_delete"), json::object(), "target"},
    };
    for (const auto& c : cases) {
        const auto out = call(c.route, c.args);
        ASSERT_FALSE(out) << c.args.dump();
        EXPECT_EQ(out.error().to_string(),
                  fmt::format("Invalid parameters: missing required field: {}", c.field));
    }
}

TEST_F(SavedToolsTest, ListingShowsEveryEntryAndAnUnusableFileAsEmpty) {
    // No connections file exists yet, and that is an empty list, not an error.
    EXPECT_EQ(call(terminal_saved_connections_route, json::object()).value(),
              json({{"connections", json::array()}}));
    test::write_file(connections_->file(), "not json");
    EXPECT_EQ(call(terminal_saved_connections_route, json::object()).value(),
              json({{"connections", json::array()}}));

    // The file is written by hand to get an entry with a password in its parameters and one that
    // is a bare string. The listing drops the password and adds the key as "id", while the bare
    // string is passed through as it is. It comes first because "odd" sorts before "ssh:a@h".
    test::write_file(connections_->file(),
                     R"({"ssh:a@h":{"kind":"ssh","params":{"password":"p","target":"a@h"}},)"
                     R"("odd":"bare"})");
    EXPECT_EQ(
        call(terminal_saved_connections_route, json::object()).value(),
        json({{"connections",
               {"bare", {{"id", "ssh:a@h"}, {"kind", "ssh"}, {"params", {{"target", "a@h"}}}}}}}));
}

TEST_F(SavedToolsTest, AnUnknownIdNamesTheSavedOnes) {
    EXPECT_EQ(error_of(terminal_connect_saved_route, json::object()),
              "Invalid parameters: missing required field: id");
    EXPECT_EQ(error_of(terminal_connect_saved_route, {{"id", "ssh:nobody@gateway"}}),
              "Invalid parameters: unknown saved connection: ssh:nobody@gateway. Saved "
              "connections: [(none saved yet \u2014 successful terminal_open calls save "
              "automatically; list via terminal_saved_connections)].");

    // The ids are listed in sorted order, not in the order of saving: "serial:COM3" comes before
    // "ssh:b@h". The entry that is no object is left out of the message.
    save("ssh:b@h", {{"kind", "ssh"}});
    save("serial:COM3", {{"kind", "serial"}});
    save("bare", "text");
    EXPECT_EQ(error_of(terminal_connect_saved_route, {{"id", "ssh:nobody@gateway"}}),
              "Invalid parameters: unknown saved connection: ssh:nobody@gateway. Saved "
              "connections: [serial:COM3, ssh:b@h].");
}

TEST_F(SavedToolsTest, ReconnectReplaysTheOpenWithTheSizeOverrides) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    // The stored parameters hold no width but do hold a password, so the entry read back later
    // shows what the reconnect added and what it removed.
    save("pty:bash", {{"kind", "pty"},
                      {"label", "old"},
                      {"params", {{"kind", "pty"}, {"target", "bash"}, {"password", "old"}}},
                      {"target", "bash"}});

    // The width is taken as an override, while the target in the arguments has no effect: the
    // saved "bash" is opened.
    const auto opened = call(terminal_connect_saved_route,
                             {{"id", "pty:bash"}, {"cols", 200}, {"target", "ignored"}});
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(opened->is_string());
    EXPECT_TRUE(sessions_.session_info(opened->get<std::string>()));

    const auto entry = connections_->load_saved_connections().at("pty:bash");
    // The successful open saved the connection again under the same id: the width of 200 is now
    // part of the parameters and the password is gone from them.
    EXPECT_EQ(entry.at("params"), json({{"cols", 200}, {"kind", "pty"}, {"target", "bash"}}));
    EXPECT_NE(entry.at("label"), "old");
}

TEST_F(SavedToolsTest, ForgettingAnSshEntryRemovesItsSecret) {
    // A missing id is reported inside a successful answer with "ok" false; value() would throw if
    // the tool had failed instead. A number is treated like an empty text.
    EXPECT_EQ(call(terminal_forget_saved_route, {{"id", ""}}).value(),
              json({{"error", "id is required"}, {"ok", false}}));
    EXPECT_EQ(call(terminal_forget_saved_route, {{"id", 7}}).value(),
              json({{"error", "id is required"}, {"ok", false}}));
    EXPECT_EQ(call(terminal_forget_saved_route, {{"id", "ssh:root@gateway"}}).value().dump(),
              R"({"id":"ssh:root@gateway","ok":false,"secret_removed":false})");
    // Forgetting an id that was never saved must not create the file.
    EXPECT_FALSE(fs::exists(connections_->file()));

    // The secret is stored for the part of the id after "ssh:", which is how forgetting the entry
    // finds it.
    ASSERT_TRUE(secrets_->store_secret("root@gateway", PASSWORD));
    save("ssh:root@gateway", {{"kind", "ssh"}});
    save("serial:COM3", {{"kind", "serial"}});
    EXPECT_EQ(call(terminal_forget_saved_route, {{"id", "ssh:root@gateway"}}).value().dump(),
              R"({"id":"ssh:root@gateway","ok":true,"secret_removed":true})");
    EXPECT_FALSE(secrets_->lookup_secret("root@gateway:22"));
    // A serial entry has no secret to go with it, so "ok" is true while "secret_removed" stays
    // false.
    EXPECT_EQ(call(terminal_forget_saved_route, {{"id", "serial:COM3"}}).value().dump(),
              R"({"id":"serial:COM3","ok":true,"secret_removed":false})");
    EXPECT_TRUE(connections_->load_saved_connections().empty());
}

// A call of a tool that changes a store, cancelled by its client before the tool ran: it is
// answered as cancelled, and the store is as it was.
TEST_F(SavedToolsTest, ACallCancelledBeforeItBeganChangesNoStore) {
    // One secret and one entry exist beforehand, so the two removing calls have something to
    // destroy if they run, and the storing call would add a target not known yet.
    ASSERT_TRUE(secrets_->store_secret("root@gateway", PASSWORD));
    save("ssh:root@gateway", {{"kind", "ssh"}});
    const auto ctx = context();
    const struct {
        ToolRoute route;
        json args;
    } cases[] = {
        {secret_set_route(ctx, "terminal_secret_set"),
         {{"target", "other"}, {"password", PASSWORD}}},
        {secret_delete_route(ctx, "secret_delete"), {{"target", "root@gateway"}}},
        {terminal_forget_saved_route(ctx), {{"id", "ssh:root@gateway"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route.name);
        // The token is cancelled before the race is even spawned, so the tool has no moment in
        // which it could rightly begin.
        CancellationToken cancelled;
        cancelled.cancel();
        std::optional<ToolOutcome> answer;
        // Run until everything the call started has ended: a handler that ran anyway has.
        boost::asio::io_context runtime;
        boost::asio::co_spawn(runtime,
                              select_tool_call_or_cancel(
                                  cancelled, std::make_shared<const ToolRoute>(c.route), c.args),
                              [&](std::exception_ptr error, ToolCallRace race) {
                                  // Rethrowing here carries the exception out of run() into the
                                  // test. The captured references stay valid because run() returns
                                  // within this same loop round.
                                  if (error) std::rethrow_exception(error);
                                  answer = tool_call_outcome(std::move(race));
                              });
        runtime.run();
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer) << (*answer)->dump();
        EXPECT_EQ(answer->error().to_string(),
                  "Internal error: " + std::string(TOOL_CALL_CANCELLED));
        // All three checks follow each call, so a call that touched a store other than its own
        // would be noticed too.
        EXPECT_FALSE(secrets_->lookup_secret("other"));
        EXPECT_EQ(secrets_->lookup_secret("root@gateway"), PASSWORD);
        EXPECT_TRUE(connections_->load_saved_connections().contains("ssh:root@gateway"));
    }
}

}  // namespace
}  // namespace tarnwick::terminal
