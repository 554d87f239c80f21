// Tunnel provisioning against real peers: a fake cloudflared (a recording shell script), a
// fake Cloudflare API and a fake release download server (node). Covers the outcomes, the
// order in which the tunnel id is looked for, the tunnel file, where the tokens go, and the
// verified download's candidates and checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "remote/tunnel.h"
#include "remote/tunnel_cloudflared.h"
#include "remote/tunnel_supervisor.h"
#include "support/fake_cloudflared.h"
#include "support/fake_http.h"
#include "support/log_capture.h"
#include "support/node_peer.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture gathers the paths, the API base and the download source of one temporary install
// into a TunnelEnvironment, and the code under test works from that. SetUp leaves a state in which
// provisioning succeeds, so a test first changes the answer, file or exit code it is about, then
// calls provision(), ensure_cloudflared() or verify_installed_cloudflared(). The outcome is judged
// from outside, by returned text, files on disk, recorded commands, received requests and log
// lines. The tunnel generation lies outside the environment, so tests compare it with a reading
// taken just before the run.
constexpr const char* TUNNEL_ID = "6ff42ae2-765d-4adf-8112-31c55c1551ef";
// Mixes letters, digits, '-', '_' and '.', which the token check has to let through; a value with
// a space, such as "tok en", is refused.
constexpr const char* API_TOKEN = "cf-API_token.123";
// Shares no text with API_TOKEN, so a search for one of them shows which token ended up where.
constexpr const char* RUN_TOKEN = "eyJhIjoiYWNjMSJ9.RUN-TOKEN_77";
// The zone lookup has to drop the first label: dev.example.com is looked up as the zone
// example.com.
constexpr const char* HOSTNAME = "dev.example.com";
// provision() is not given this name. The code under test arrives at it itself, so it must equal
// what that code puts into create requests, commands and messages.
constexpr const char* TUNNEL_NAME = "tarnwick-agent-dev";
constexpr std::uint16_t PORT = 18080;

// The API answers of a run where every call succeeds.
json happy_api() {
    // The ids chain the calls together: acc1 from the accounts answer and zone1 from the zones
    // answer become path parts of the later requests. Changing one here means changing the keys
    // that contain it.
    const std::string account = "/client/v4/accounts/acc1";
    const std::string tunnel = account + "/cfd_tunnel/" + TUNNEL_ID;
    // Keys are the method, a space and the URL with its query, and tests replace or erase entries
    // by that exact text. json::array is spelled out because nlohmann::json reads a brace list of
    // string-first pairs as an object. There is no answer for finding a tunnel by name; the test
    // that needs one adds it.
    return {
        {"GET /client/v4/accounts", {{"json", {{"result", json::array({{{"id", "acc1"}}})}}}}},
        {"POST " + account + "/cfd_tunnel", {{"json", {{"result", {{"id", TUNNEL_ID}}}}}}},
        {"GET /client/v4/zones?name=example.com",
         {{"json", {{"result", json::array({{{"id", "zone1"}}})}}}}},
        {"POST /client/v4/zones/zone1/dns_records", {{"json", {{"success", true}}}}},
        {"PUT " + tunnel + "/configurations", {{"json", {{"success", true}}}}},
        {"GET " + tunnel + "/token", {{"json", {{"result", RUN_TOKEN}}}}},
    };
}

// One install folder with its fakes.
class Provision : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come first, as the fake cloudflared is a shell script and nothing below is of use
        // without a shell.
        TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // without its peers.
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        ASSERT_TRUE(api_.started());
        ASSERT_TRUE(files_.started());
        // The payload is kept apart from the install path, so env_.cloudflared does not exist
        // until a run downloads it or a test puts it there.
        fake_path_ = dir_ / "payload" / "cloudflared";
        fake_.install(fake_path_);
        files_.set_scenario({{"GET /good", {{"file", fake_path_.string()}}}});
        env_.cloudflared = dir_ / "install" / "components" / "cloudflared";
        env_.tunnel_file = dir_ / "install" / "etc" / "tunnel.yml";
        env_.hostname_file = dir_ / "install" / "etc" / "tarnwick-agent.hostname";
        // The pin is the digest of the fake script itself, so a download passes the check just
        // when the script arrives byte for byte.
        env_.source = {files_.base() + "/good", sha256_hex(fake_.script())};
        env_.api_base = api_.base() + "/client/v4";
        // The destination comes first, then the list of profiles a certificate may be copied from.
        // Neither folder is created here, so by default there is nothing to copy.
        env_.certificates = {dir_ / "profile" / ".cloudflared", {dir_ / "system"}};
        env_.profile_dir = (dir_ / "profile").string();
        fs::create_directories(env_.hostname_file.parent_path());
        // The spaces in front and the CRLF at the end make each run that reads this file also
        // prove that the hostname is trimmed.
        write_file(env_.hostname_file, std::string("  ") + HOSTNAME + "\r\n");
        api_.set_scenario(happy_api());
    }

    // Success, partial success and failure all come back as one text, which is why the tests
    // compare strings. Without a download_url, the environment's release URL is the one candidate.
    std::string provision(const std::string& token = API_TOKEN,
                          const std::optional<std::string>& download_url = std::nullopt) {
        return provision_tunnel_in(env_, download_url, token, PORT);
    }

    std::vector<std::string> api_calls() const {
        std::vector<std::string> out;
        for (auto& line : api_.request_lines()) out.push_back(line);
        return out;
    }

    // Must stay the first member: the fakes below are initialised from its paths in declaration
    // order, and destruction in reverse order removes the folder after they are gone.
    test::TempDir dir_;
    test::FakeHttp api_{dir_ / "api"};
    test::FakeHttp files_{dir_ / "files"};
    test::FakeCloudflared fake_{dir_ / "control"};
    fs::path fake_path_;
    TunnelEnvironment env_;
};

TEST_F(Provision, OkWritesTheOwnerOnlyTunnelFileWithTheRunTokenOnlyThere) {
    test::LogCapture logs("tunnel");
    // Read before the run, since earlier tests in the same process may already have raised it.
    const auto generation = tunnel_generation();
    EXPECT_EQ(provision(), "ok (dev.example.com)");

    // The whole file is compared, so an extra or reordered line fails too. The hostname rule has
    // to stand before the catch-all 404 rule, as cloudflared takes the first ingress rule that
    // matches.
    EXPECT_EQ(read_file(env_.tunnel_file),
              std::string("tunnel: ") + TUNNEL_ID + "\ntoken: " + RUN_TOKEN +
                  "\nallow-remote-config: false\ningress:\n  - hostname: dev.example.com\n"
                  "    service: http://127.0.0.1:18080\n  - service: http_status:404\n");
    // An exact comparison: a read bit for group or others fails, because the file holds the run
    // token.
    EXPECT_EQ(fs::status(env_.tunnel_file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // One written file raises the generation by exactly one; the failing runs further down leave
    // it as it was.
    EXPECT_EQ(tunnel_generation(), generation + 1);
    EXPECT_EQ(read_file(env_.cloudflared), fake_.script());

    // cloudflared: the login and the first list (the API created the tunnel and routed it).
    EXPECT_THAT(fake_.calls(),
                ElementsAre(std::string("tunnel login --token ") + API_TOKEN, "tunnel list"));
    // The API token does appear on the login command line, so just the run token is ruled out
    // here; the log must hold neither.
    EXPECT_THAT(fake_.recorded(), Not(HasSubstr(RUN_TOKEN)));
    for (const auto& message : logs.messages()) {
        EXPECT_THAT(message, AllOf(Not(HasSubstr(RUN_TOKEN)), Not(HasSubstr(API_TOKEN))));
    }
    // Also proves that the capture was not empty, without which the loop above would pass with
    // nothing to check.
    EXPECT_THAT(logs.messages(),
                Contains("[tarnwick-agent] tunnel: run token minted through the API"));

    const auto requests = api_.requests();
    std::vector<std::string> lines;
    for (const auto& r : requests) {
        lines.push_back(r["method"].get<std::string>() + " " + r["url"].get<std::string>());
        // Checked for each request, so a call that leaves out the bearer token is noticed wherever
        // it stands in the sequence.
        EXPECT_EQ(r["authorization"], std::string("Bearer ") + API_TOKEN);
    }
    const std::string tunnel = std::string("/client/v4/accounts/acc1/cfd_tunnel/") + TUNNEL_ID;
    // The account is looked up three times because creating the tunnel, configuring it and minting
    // the run token each start with their own lookup. Sharing one lookup would change this list.
    EXPECT_THAT(lines,
                ElementsAre("GET /client/v4/accounts", "POST /client/v4/accounts/acc1/cfd_tunnel",
                            "GET /client/v4/zones?name=example.com",
                            "POST /client/v4/zones/zone1/dns_records", "GET /client/v4/accounts",
                            "PUT " + tunnel + "/configurations", "GET /client/v4/accounts",
                            "GET " + tunnel + "/token"));
    // Bodies are compared as text. This works because nlohmann::json writes object keys in sorted
    // order, so config_src comes before name whatever order the code sets them in.
    EXPECT_EQ(requests[1]["body"], R"({"config_src":"cloudflare","name":"tarnwick-agent-dev"})");
    EXPECT_EQ(requests[1]["contentType"], "application/json");
    EXPECT_EQ(requests[3]["body"],
              std::string(R"({"content":")") + TUNNEL_ID +
                  R"(.cfargotunnel.com","name":"dev.example.com","proxied":true,"type":"CNAME"})");
    // The remote configuration carries the same two rules in the same order as the local file.
    EXPECT_EQ(
        requests[5]["body"],
        R"({"config":{"ingress":[{"hostname":"dev.example.com","service":"http://127.0.0.1:18080"},{"service":"http_status:404"}]}})");
}

TEST_F(Provision, ARefusedRemoteConfigurationIsPartialAndStillWritesTheFile) {
    auto scenario = happy_api();
    // Assigning to the existing key replaces the happy answer, so the tunnel is still created and
    // routed and just the configuration step is refused.
    scenario[std::string("PUT /client/v4/accounts/acc1/cfd_tunnel/") + TUNNEL_ID +
             "/configurations"] = {{"status", 403}, {"json", {{"success", false}}}};
    // No run token either: the file falls back to the credentials file.
    scenario.erase(std::string("GET /client/v4/accounts/acc1/cfd_tunnel/") + TUNNEL_ID + "/token");
    api_.set_scenario(scenario);
    test::LogCapture logs("tunnel");
    EXPECT_EQ(provision(),
              "PARTIAL (dev.example.com): local config written, remote config NOT updated "
              "(Cloudflare answered HTTP 403 Forbidden) — a remote configuration OVERRIDES the "
              "local file, so verify this tunnel before trusting it");
    // Built from the fixture's profile folder, so the expected path lies in the temporary folder
    // and not in the profile of whoever runs the tests.
    const std::string credentials = credentials_path(env_.profile_dir, TUNNEL_ID);
    // The newlines at both ends make this match a whole line of the file, with the complete path.
    EXPECT_THAT(read_file(env_.tunnel_file),
                HasSubstr("\ncredentials-file: " + credentials + "\n"));
    EXPECT_THAT(logs.messages(),
                Contains("[tarnwick-agent] provision_tunnel: remote config NOT updated: "
                         "Cloudflare answered HTTP 403 Forbidden"));
    EXPECT_THAT(logs.messages(),
                Contains("[tarnwick-agent] tunnel: no run token from the API — falling back to "
                         "credentials-file " +
                         credentials + ", which the interactive login writes"));
}

TEST_F(Provision, AFailedTunnelFileWriteIsFailedAndKeepsTheGeneration) {
    // A non-empty folder at the file's own path makes the write fail even for root, which
    // permission bits would not do.
    fs::create_directories(env_.tunnel_file / "in-the-way");
    const auto generation = tunnel_generation();
    const std::string result = provision();
    // The reason between the brackets is left open, and just the fixed text around it is compared.
    EXPECT_THAT(result, AllOf(::testing::StartsWith("FAILED: could not write " +
                                                    env_.tunnel_file.string() + " ("),
                              ::testing::EndsWith(") — the tunnel was NOT (re)configured and was "
                                                  "left as it was")));
    EXPECT_EQ(tunnel_generation(), generation);
}

TEST_F(Provision, TheTunnelIdComesFromTheFirstSourceThatYieldsOne) {
    // One heading line and one row, as a listing prints them; the id has to be taken from the row
    // that carries the tunnel's name.
    const std::string listed = "ID NAME CREATED CONNECTIONS\n" + std::string(TUNNEL_ID) + " " +
                               TUNNEL_NAME + " 2026-01-01T00:00:00Z 2xFRA\n";
    const std::string create_path = "POST /client/v4/accounts/acc1/cfd_tunnel";
    const std::string find_path = std::string("GET /client/v4/accounts/acc1/cfd_tunnel?name=") +
                                  TUNNEL_NAME + "&is_deleted=false";
    // The answers of both listings and of the create command, whether the API creates or finds the
    // tunnel, and the commands expected once the login is done. An empty string means the fake is
    // given no such answer.
    struct Case {
        const char* name;
        std::string list1, list2, create_out, create_err;
        bool api_creates, api_finds;
        std::vector<std::string> calls_after_login;
    };
    // The rows follow the search order, and each lets its named source be the first to yield an
    // id. In the early rows later sources would answer too: "first list" leaves API creation
    // working, so a changed order shows. The commands prove where the search stopped: "API find"
    // ends after one "tunnel list", while "second list" needs list, create and list again.
    const std::vector<Case> cases = {
        {"first list", listed, "", "", "", true, true, {"tunnel list"}},
        {"API create", "", "", "", "", true, true, {"tunnel list"}},
        {"API find", "", "", "", "", false, true, {"tunnel list"}},
        {"CLI create stdout",
         "",
         "",
         std::string("Created tunnel x with id ") + TUNNEL_ID,
         "",
         false,
         false,
         {"tunnel list", "tunnel create tarnwick-agent-dev"}},
        {"CLI create stderr",
         "",
         "",
         "",
         std::string("INF Created tunnel x with id ") + TUNNEL_ID,
         false,
         false,
         {"tunnel list", "tunnel create tarnwick-agent-dev"}},
        {"second list",
         "",
         listed,
         "nothing",
         "",
         false,
         false,
         {"tunnel list", "tunnel create tarnwick-agent-dev", "tunnel list"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A control folder for each case, so that recorded calls and the numbered listing answers
        // start afresh.
        test::TempDir control;
        test::FakeCloudflared fake(control.path());
        fake.install(env_.cloudflared);
        // The pin follows this case's script, so the copy just installed matches. Otherwise it
        // would be replaced by the fixture's download, and the calls would not be recorded in
        // `fake`.
        env_.source.pinned_sha256 = sha256_hex(fake.script());
        // The number picks the call that gets the answer: list_out.1 serves the first "tunnel
        // list" and list_out.2 the second.
        if (!c.list1.empty()) fake.set("list_out.1", c.list1);
        if (!c.list2.empty()) fake.set("list_out.2", c.list2);
        if (!c.create_out.empty()) fake.set("create_out", c.create_out);
        if (!c.create_err.empty()) fake.set("create_err", c.create_err);
        auto scenario = happy_api();
        if (!c.api_creates) {
            // A refused creation must not end the search; the next source is asked.
            scenario[create_path] = {{"status", 409},
                                     {"json", {{"success", false}, {"result", nullptr}}}};
        }
        if (c.api_finds) {
            scenario[find_path] = {
                {"json", {{"result", json::array({{{"name", TUNNEL_NAME}, {"id", TUNNEL_ID}}})}}}};
        }
        api_.set_scenario(scenario);
        test::LogCapture logs("tunnel");

        EXPECT_EQ(provision(), "ok (dev.example.com)");
        auto calls = fake.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), std::string("tunnel login --token ") + API_TOKEN);
        // The login is the same in all cases, so it is taken off before the rest is compared with
        // the row.
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls_after_login);
        EXPECT_THAT(read_file(env_.tunnel_file), HasSubstr(std::string("tunnel: ") + TUNNEL_ID));
        const std::string adopted = std::string("[tarnwick-agent] provision_tunnel: '") +
                                    TUNNEL_NAME +
                                    "' already exists — adopting it (the API's create refusal "
                                    "is not a failure)";
        // The adoption notice belongs to a tunnel the API refused to create and then found. Of the
        // six rows just "API find" meets this; the two CLI rows and "second list" are refused as
        // well, but the API finds nothing there.
        const bool adoption = !c.api_creates && c.api_finds && c.list1.empty();
        const auto messages = logs.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), adopted), adoption ? 1 : 0);
    }
}

TEST_F(Provision, NoTunnelIdNamesTheTunnelTheLoginAndTheFirstListing) {
    // Longer than the 400 characters the result keeps, so the cut shows: 500 go in and 400 come
    // out.
    const std::string first_list(500, 'L');
    // With a matching copy in place the run goes straight on to the login, without a download.
    fake_.install(env_.cloudflared);
    // The listing has text but no row for the tunnel, so it yields no id and is quoted as
    // list_before.
    fake_.set("list_out.1", first_list);
    fake_.set("create_out", "out text");
    fake_.set("create_err", "Cannot determine default origin certificate path");
    auto scenario = happy_api();
    scenario["POST /client/v4/accounts/acc1/cfd_tunnel"] = {{"status", 403},
                                                            {"json", {{"success", false}}}};
    api_.set_scenario(scenario);
    test::LogCapture logs("tunnel");
    const auto generation = tunnel_generation();
    // The text gathers what each step said, so that someone who sees just this result can tell a
    // failed login from a refused creation.
    EXPECT_EQ(provision(),
              "could not determine tunnel id for 'tarnwick-agent-dev'. login_ok=true "
              "create_out=out text create_err=Cannot determine default origin certificate path "
              "list_before=" +
                  std::string(400, 'L'));
    EXPECT_FALSE(fs::exists(env_.tunnel_file));
    EXPECT_EQ(tunnel_generation(), generation);
    EXPECT_THAT(logs.messages(),
                Contains("[tarnwick-agent] provision_tunnel: the API refused to create "
                         "'tarnwick-agent-dev': {\"success\":false}"));
}

TEST_F(Provision, ChecksBeforeTheLoginStopTheRun) {
    // A malformed token: cloudflared is placed first, then nothing runs.
    EXPECT_EQ(provision("tok en"), std::string(TOKEN_MALFORMED_TEXT));
    EXPECT_TRUE(fs::exists(env_.cloudflared));
    EXPECT_TRUE(fake_.calls().empty());

    // A label may not begin with a hyphen. The token is good this time, so the hostname is what
    // stops the run.
    write_file(env_.hostname_file, "-bad.example.com");
    EXPECT_EQ(provision(), std::string(HOSTNAME_INVALID_TEXT));
    EXPECT_TRUE(fake_.calls().empty());

    // A valid name again, so that the third run gets as far as the login.
    write_file(env_.hostname_file, HOSTNAME);
    fake_.set("login_exit", "1");
    EXPECT_EQ(provision(), std::string(LOGIN_FAILED_TEXT));
    // The record spans all three runs, so a single login also confirms that the first two started
    // nothing.
    EXPECT_THAT(fake_.calls(), ElementsAre(std::string("tunnel login --token ") + API_TOKEN));
    // A failed login ends the run before the first API request.
    EXPECT_TRUE(api_.requests().empty());
    EXPECT_FALSE(fs::exists(env_.tunnel_file));
}

TEST_F(Provision, RouteFallsBackToTheCommandAndCertificateComesFromASystemProfile) {
    fs::create_directories(dir_ / "system");
    write_file(dir_ / "system" / "cert.pem", "cert");
    // The credentials file is named after the tunnel id and has to be copied along with the
    // certificate.
    write_file(dir_ / "system" / (std::string(TUNNEL_ID) + ".json"), "{}");
    auto scenario = happy_api();
    scenario["POST /client/v4/zones/zone1/dns_records"] = {
        {"status", 400}, {"json", {{"success", false}, {"errors", json::array({"exists"})}}}};
    api_.set_scenario(scenario);
    // Makes the fallback fail as well, so that neither way of creating the DNS record works.
    fake_.set("route_exit", "1");
    test::LogCapture logs("tunnel");
    // A missing route does not change the result: the tunnel itself is configured, and the failure
    // is reported in the log alone.
    EXPECT_EQ(provision(), "ok (dev.example.com)");
    EXPECT_THAT(fake_.calls(), Contains("tunnel route dns tarnwick-agent-dev dev.example.com"));
    EXPECT_EQ(read_file(env_.certificates.destination / "cert.pem"), "cert");
    EXPECT_TRUE(fs::exists(env_.certificates.destination / (std::string(TUNNEL_ID) + ".json")));
    EXPECT_THAT(logs.messages(),
                Contains("[tarnwick-agent] tunnel route: the API refused 'dev.example.com': "
                         R"({"errors":["exists"],"success":false})"));
    EXPECT_THAT(logs.messages(),
                Contains("[tarnwick-agent] tunnel route: neither the API nor cloudflared could "
                         "point 'dev.example.com' at the tunnel — remote clients will get 530 "
                         "until it exists"));
}

TEST_F(Provision, DownloadCandidatesFailInOrderWithTheirTextsAndWriteNothing) {
    // Exactly 1,000,000 bytes are still too small. The next test sends 1,000,001, which pass the
    // size check and get as far as the digest.
    files_.set_scenario({{"GET /missing", {{"status", 404}, {"text", "gone"}}},
                         {"GET /mirror/tarnwick-agent/cloudflared", {{"fill", 1000000}}}});
    env_.source.release_url = files_.base() + "/missing";
    test::LogCapture logs("tunnel");
    const std::string mirror = files_.base() + "/mirror/tarnwick-agent/cloudflared";
    // Both trailing slashes of the given address are dropped before /tarnwick-agent/cloudflared is
    // added. The result names the last candidate's failure; that of the first is found in the log.
    EXPECT_EQ(
        provision(API_TOKEN, files_.base() + "/mirror//"),
        "cloudflared download failed (" + mirror + ": unexpected small payload (1000000 bytes))");
    EXPECT_FALSE(fs::exists(env_.cloudflared));
    // Not even the components folder is created until a payload has passed its checks.
    EXPECT_FALSE(fs::exists(env_.cloudflared.parent_path()));
    EXPECT_THAT(files_.request_lines(),
                ElementsAre("GET /missing", "GET /mirror/tarnwick-agent/cloudflared"));
    EXPECT_THAT(logs.messages(),
                ElementsAre("[tarnwick-agent] provision_tunnel: downloading pinned cloudflared "
                            "2026.8.3",
                            "[tarnwick-agent] provision_tunnel: cloudflared candidate failed (" +
                                files_.base() + "/missing): bad status: 404 Not Found",
                            "[tarnwick-agent] provision_tunnel: cloudflared candidate failed (" +
                                mirror + "): unexpected small payload (1000000 bytes)"));
}

TEST_F(Provision, AWrongDigestIsRefusedAndTheNextCandidateIsVerified) {
    // The mirror candidate is the configured site's path; here that path redirects to the
    // good payload.
    files_.set_scenario(
        {{"GET /wrong", {{"fill", 1000001}}},
         {"GET /site/tarnwick-agent/cloudflared", {{"status", 302}, {"location", "/good"}}},
         {"GET /good", {{"file", fake_path_.string()}}}});
    env_.source.release_url = files_.base() + "/wrong";
    test::LogCapture logs("tunnel");
    // Called directly, without the rest of provisioning, so the log holds just the download's
    // messages.
    ASSERT_TRUE(ensure_cloudflared(env_.cloudflared, files_.base() + "/site", env_.source));
    EXPECT_EQ(read_file(env_.cloudflared), fake_.script());
    const auto messages = logs.messages();
    // The download notice, the mismatch, the failed candidate and the verified copy. Following the
    // redirect adds no line of its own.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_THAT(messages[1],
                AllOf(HasSubstr("cloudflared sha256 MISMATCH from " + files_.base() + "/wrong"),
                      HasSubstr("(want pinned 2026.8.3 " + env_.source.pinned_sha256 + ", got " +
                                sha256_hex(std::string(1000001, 'x')) + ")"),
                      HasSubstr("refusing unverifiable binary (no write, no spawn)")));
    EXPECT_EQ(messages[2], "[tarnwick-agent] provision_tunnel: cloudflared candidate failed (" +
                               files_.base() +
                               "/wrong): sha256 mismatch — refusing unverifiable binary");
    EXPECT_EQ(messages[3],
              "[tarnwick-agent] provision_tunnel: cloudflared 2026.8.3 verified "
              "(sha256 ok, " +
                  std::to_string(fake_.script().size()) + " bytes)");
}

TEST_F(Provision, APresentCloudflaredIsUsedOnlyWhenItsDigestMatches) {
    fake_.install(env_.cloudflared);
    ASSERT_TRUE(ensure_cloudflared(env_.cloudflared, std::nullopt, env_.source));
    // The copy's digest is compared locally, so a match needs no request at all.
    EXPECT_TRUE(files_.requests().empty());

    write_file(env_.cloudflared, "#!/bin/sh\necho tampered\n");
    test::LogCapture logs("tunnel");
    ASSERT_TRUE(ensure_cloudflared(env_.cloudflared, std::nullopt, env_.source));
    EXPECT_EQ(read_file(env_.cloudflared), fake_.script());
    // Exactly one request: the copy on disk no longer matched, and the first download did.
    EXPECT_THAT(files_.request_lines(), ElementsAre("GET /good"));
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_THAT(logs.messages()[0],
                AllOf(HasSubstr(env_.cloudflared.string() + " does not match the pinned "
                                                            "cloudflared 2026.8.3"),
                      HasSubstr("it is not run and is replaced by the verified download")));
}

TEST_F(Provision, WithoutAPinNothingIsDownloadedAndAnInstalledCopyIsUsedAsItIs) {
    // A build without a pin: every run asks nothing of the network.
    env_.source.pinned_sha256.clear();
    test::LogCapture logs("tunnel");
    for (int run = 0; run < 2; ++run) {
        // A download address is passed on purpose, to show that without a pin even a given address
        // is not asked.
        auto missing = ensure_cloudflared(env_.cloudflared, files_.base() + "/site", env_.source);
        ASSERT_FALSE(missing);
        // The error comes back on both runs, although the log notice behind it is written once.
        EXPECT_EQ(missing.error().message,
                  "cloudflared is not installed at " + env_.cloudflared.string() +
                      " and this build pins no cloudflared digest to verify a download against");
    }
    EXPECT_FALSE(fs::exists(env_.cloudflared));

    // An installer's copy, whatever it holds, is kept and used.
    fs::create_directories(env_.cloudflared.parent_path());
    // Matches no digest known to the test, so its survival shows that the contents were not
    // judged.
    write_file(env_.cloudflared, "#!/bin/sh\necho installed\n");
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(ensure_cloudflared(env_.cloudflared, files_.base() + "/site", env_.source));
    }
    EXPECT_EQ(read_file(env_.cloudflared), "#!/bin/sh\necho installed\n");
    // Covers all four runs above, the two without a program and the two with one.
    EXPECT_TRUE(files_.requests().empty());

    // One notice for the missing program and one warning for the unverified copy, each logged
    // once however often provisioning runs.
    const auto messages = logs.messages();
    // Four runs and two messages. The count comes first because the checks below index into the
    // list.
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_THAT(messages[0], HasSubstr("this build pins no cloudflared digest "
                                       "(TARNWICK_CLOUDFLARED_SHA256), so cloudflared is never "
                                       "downloaded"));
    EXPECT_THAT(messages[1],
                AllOf(HasSubstr("using " + env_.cloudflared.string() + " as installed, unverified"),
                      HasSubstr("pins no cloudflared digest")));
}

TEST_F(Provision, WithoutAPinTheSupervisorRunsTheInstalledCopyWithOneWarning) {
    fs::create_directories(env_.cloudflared.parent_path());
    write_file(env_.cloudflared, "#!/bin/sh\necho installed\n");
    // A copy, so that env_.source keeps its pin for the second half of the test.
    CloudflaredSource unpinned = env_.source;
    unpinned.pinned_sha256.clear();
    std::vector<std::string> lines;
    // The line arrives as a view, so its text is copied into a string that outlasts the call.
    const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
    for (int launch = 0; launch < 3; ++launch) {
        // Each launch is allowed; just the warning is held back after the first.
        EXPECT_TRUE(verify_installed_cloudflared(env_.cloudflared, unpinned, log));
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("cloudflared tunnel: running " + env_.cloudflared.string() +
                                    " unverified"));

    // With the pin, a copy that does not match is replaced by the verified download.
    lines.clear();
    ASSERT_TRUE(verify_installed_cloudflared(env_.cloudflared, env_.source, log));
    EXPECT_EQ(read_file(env_.cloudflared), fake_.script());
    EXPECT_THAT(files_.request_lines(), ElementsAre("GET /good"));
    // The mismatch is the one line handed to this callback; the download that follows it reports
    // nothing here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("does not match the pinned cloudflared 2026.8.3"));
}

}  // namespace
}  // namespace tarnwick
