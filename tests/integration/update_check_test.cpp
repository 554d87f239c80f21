// The update check against a local release site and npm registry: the channel merges, the
// pin, the 30-second reuse of an outcome, and the refusal of a plain-http remote site.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "life/agent_version.h"
#include "plugins/update/channels.h"
#include "support/release_site.h"

namespace tarnwick::update {
namespace {

using nlohmann::json;
using test::ReleaseSite;
using test::TempDir;
using test::write_file;

/// A port where nothing listens (taken from a site that has stopped).
std::string dead_base() {
    ReleaseSite gone;
    return gone.base();
}

class UpdateCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        std::filesystem::create_directories(install_ / "etc");
        std::filesystem::create_directories(install_ / "logs");
    }

    UpdateCheckEnv env(std::string registry_base) {
        return UpdateCheckEnv{
            install_ / "etc", install_ / "logs",      install_ / "busy", std::move(registry_base),
            &slot_,           [this] { return now_; }};
    }

    json check(std::optional<std::string> url, std::string registry_base) {
        boost::asio::io_context io;
        auto done =
            boost::asio::co_spawn(io, update_check(std::move(url), env(std::move(registry_base))),
                                  boost::asio::use_future);
        io.run();
        return done.get();
    }

    /// Serves `site_version` (null: an empty object) and a registry whose latest is
    /// `registry_latest` with the integrity text `integrity`.
    void serve(const json& site_version, const std::string& registry_latest,
               const std::string& integrity) {
        json routes = json::object();
        routes["/api/version"] = {
            {"json", site_version.is_null() ? json::object() : json{{"version", site_version}}}};
        routes["/npm/-/package/tarnwick-agent/dist-tags"] = {
            {"json", {{"latest", registry_latest}}}};
        routes["/npm/tarnwick-agent/" + registry_latest] = {
            {"json", {{"dist", {{"integrity", integrity}}}}}};
        site_.set_routes(routes);
    }

    std::string npm() const { return site_.base() + "/npm"; }

    TempDir install_;
    ReleaseSite site_;
    UpdateCheckSlot slot_;
    std::int64_t now_ = 1'700'000'000;
};

TEST_F(UpdateCheckTest, WithoutAChannelNothingIsAsked) {
    for (std::optional<std::string> url :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("   ")}) {
        const json reply = check(url, npm());
        EXPECT_EQ(reply, json({{"ok", true},
                               {"current", std::string(AGENT_VERSION)},
                               {"channel", nullptr},
                               {"latest", nullptr},
                               {"update_available", false},
                               {"pinned_to", nullptr},
                               {"busy", false},
                               {"last_attempt", nullptr}}));
    }
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_FALSE(slot_.last());
}

TEST_F(UpdateCheckTest, TheRegistryWinsWithANewerSha512Release) {
    write_file(install_ / "etc" / ".tarnwick-release", "1.0.145");
    serve(nullptr, "1.0.146", "sha384-abc sha512-xyz==");
    const json reply = check(dead_base(), npm());
    EXPECT_EQ(reply["latest"], "1.0.146");
    EXPECT_EQ(reply["error"], nullptr);
    EXPECT_EQ(reply["update_available"], true);
    EXPECT_EQ(reply["checked_at"], now_ * 1000);
}

TEST_F(UpdateCheckTest, ChannelFailuresMergeAsTheyShould) {
    const std::string dead = dead_base();
    struct Case {
        const char* name;
        json site;
        std::string registry_latest;
        std::string integrity;
        bool site_up;
        bool registry_up;
        json latest;
        std::function<bool(const std::string&)> error;
    };
    const Case cases[] = {
        {"registry down", "1.0.150", "", "", true, false, "1.0.150",
         [](const std::string& e) { return e.empty(); }},
        {"both down", nullptr, "", "", false, false, nullptr,
         [](const std::string& e) {
             return e.starts_with("release server unreachable: ") &&
                    e.find("; npm: npm unreachable: ") != std::string::npos;
         }},
        {"no version, bad latest", nullptr, "1.2", "", true, true, nullptr,
         [](const std::string& e) {
             return e ==
                    "release server returned no version; npm: npm latest is not a release "
                    "version: 1.2";
         }},
        {"no sha512, site stands", "1.0.150", "1.0.151", "sha256-abc", true, true, "1.0.150",
         [](const std::string& e) { return e.empty(); }},
        {"no sha512, no site", nullptr, "1.0.151", "sha256-abc", true, true, nullptr,
         [](const std::string& e) {
             return e ==
                    "release server returned no version; npm: npm has no sha512 integrity "
                    "for 1.0.151";
         }},
    };
    for (const auto& c : cases) {
        slot_.remember({});
        now_ += 1000;
        serve(c.site, c.registry_latest, c.integrity);
        const json reply = check(c.site_up ? site_.base() : dead, c.registry_up ? npm() : dead);
        EXPECT_EQ(reply["latest"], c.latest) << c.name;
        const std::string error = reply["error"].is_null() ? "" : reply["error"].get<std::string>();
        EXPECT_TRUE(c.error(error)) << c.name << ": " << error;
        if (c.latest.is_null()) {
            EXPECT_EQ(reply["update_available"], false) << c.name;
        }
    }
}

TEST_F(UpdateCheckTest, APinHoldsBackOtherReleases) {
    write_file(install_ / "etc" / ".tarnwick-release", "1.0.145");
    serve("1.0.150", "1.0.1", "");
    write_file(install_ / "etc" / ".rollback-pin", "1.0.140\n");
    json reply = check(site_.base(), npm());
    EXPECT_EQ(reply["update_available"], false);
    EXPECT_EQ(reply["pinned_to"], "1.0.140");
    write_file(install_ / "etc" / ".rollback-pin", "1.0.150");
    reply = check(site_.base(), npm());
    EXPECT_EQ(reply["update_available"], true);
}

TEST_F(UpdateCheckTest, AnOutcomeIsReusedForThirtySeconds) {
    serve(nullptr, "1.0.1", "");
    const std::string dead = dead_base();
    const json first = check(dead, dead);
    ASSERT_NE(first["error"], nullptr);
    site_.forget_requests();
    serve("1.0.150", "1.0.1", "");
    now_ += 29;
    const json again = check(site_.base() + "/", npm());
    EXPECT_EQ(again["checked_at"], first["checked_at"]);
    EXPECT_EQ(again["error"], first["error"]);
    EXPECT_EQ(again["channel"], site_.base() + "/");
    EXPECT_TRUE(site_.requests().empty());
    now_ += 1;
    const json fresh = check(site_.base() + "//", npm());
    EXPECT_EQ(fresh["latest"], "1.0.150");
    EXPECT_EQ(fresh["checked_at"], now_ * 1000);
    ASSERT_FALSE(site_.requests().empty());
    EXPECT_EQ(site_.requests().front(), "/api/version");
}

TEST_F(UpdateCheckTest, APlainHttpRemoteSiteIsNotAsked) {
    serve(nullptr, "x", "");
    const json reply = check("http://releases.example.com", npm());
    EXPECT_EQ(reply["latest"], nullptr);
    EXPECT_EQ(reply["error"],
              "refusing non-https release site: http://releases.example.com; npm: npm latest is "
              "not a release version: x");
    EXPECT_EQ(site_.requests(),
              std::vector<std::string>{"/npm/-/package/tarnwick-agent/dist-tags"});
}

TEST_F(UpdateCheckTest, ReportsTheBusyMarkerAndTheLastAttempt) {
    write_file(install_ / "busy", "");
    write_file(install_ / "logs" / "update-attempt.json",
               R"({"at_ms":5,"from":"1.0.145","launched":true,"to":"1.0.146"})");
    const json reply = check(std::nullopt, npm());
    EXPECT_EQ(reply["busy"], true);
    EXPECT_EQ(reply["last_attempt"]["to"], "1.0.146");
}

}  // namespace
}  // namespace tarnwick::update
