// The tunnel's pure parts: value checks, names, the tunnel file and its writes, outcome texts,
// cloudflared's command lines and output readers, the digest checks of the verified write and
// the origin certificate copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "life/test_hooks.h"
#include "platform/shell.h"
#include "remote/tunnel.h"
#include "remote/tunnel_api.h"
#include "remote/tunnel_cloudflared.h"
#include "remote/tunnel_supervisor.h"
#include "support/env.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compares the tunnel helpers' results with exact strings and tables, and runs the ones that write
// files inside a fresh TempDir, reading the disk back afterwards. Two things outlive a single
// test: the tunnel file's generation counter, so tests compare it with a value taken beforehand,
// and the environment, which the last test clears again. Where log lines matter, a LogCapture is
// created before the call under test and its messages are compared as well.
constexpr const char* UUID = "6ff42ae2-765d-4adf-8112-31c55c1551ef";

TEST(TunnelValues, SafeValueTable) {
    struct Case {
        std::string value;
        bool safe;
    };
    // The length limit is inclusive: 253 characters pass, 254 fail. A dot or an underscore may
    // come first, but a hyphen may not, since a command line could take such a value for an
    // option. Bytes outside ASCII are refused.
    const Case cases[] = {
        {"dev.example.com", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"-dev.example.com", false},
        {".dev", true},
        {"_dev", true},
        {"a-b_c.D9", true},
        {"tok en", false},
        {"tok+en", false},
        {"tok/en", false},
        {"token=", false},
        {"d\xc3\xa9v", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_value(c.value), c.safe) << c.value;
}

TEST(TunnelValues, TunnelNameIsThePrefixAndTheFirstLabel) {
    // Only the text before the first dot enters the name, so the zone has no influence on it. A
    // host without a dot is used whole.
    EXPECT_EQ(tunnel_name_for("dev.example.com"), "tarnwick-agent-dev");
    EXPECT_EQ(tunnel_name_for("standalone"), "tarnwick-agent-standalone");
    EXPECT_EQ(dns_zone_of("dev.example.com"), "example.com");
    // One label is cut, not everything down to the registered domain: a.b.example.com gives
    // b.example.com. With no dot there is no zone, and the result is empty.
    EXPECT_EQ(dns_zone_of("a.b.example.com"), "b.example.com");
    EXPECT_EQ(dns_zone_of("standalone"), "");
}

TEST(TunnelFile, TextWithRunTokenOrCredentialsFile) {
    // When a run token is given it wins, and the credentials path "unused" must not appear in the
    // file. The order of the ingress rules matters too: cloudflared takes the first match and
    // needs a last rule that matches everything, here the 404.
    EXPECT_EQ(
        tunnel_file_text(UUID, tunnel_secret_line("RUN.TOKEN", "unused"), "dev.example.com", 18080),
        std::string("tunnel: ") + UUID +
            "\ntoken: RUN.TOKEN\nallow-remote-config: false\ningress:\n"
            "  - hostname: dev.example.com\n    service: http://127.0.0.1:18080\n"
            "  - service: http_status:404\n");
    // The preferred separator is a wide character on Windows, hence the cast before it goes into a
    // narrow string.
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(credentials_path(std::string("/home/agent"), UUID),
              "/home/agent" + sep + ".cloudflared" + sep + UUID + ".json");
    // Without a home folder the path is relative and keeps its forward slash on every platform.
    EXPECT_EQ(credentials_path(std::nullopt, UUID), std::string(".cloudflared/") + UUID + ".json");
    EXPECT_EQ(tunnel_secret_line(std::nullopt, "/p/x.json"), "credentials-file: /p/x.json");
}

TEST(TunnelFile, EveryWriteRaisesTheGenerationOnceAndIsOwnerOnly) {
    TempDir dir;
    const fs::path target = dir / "etc" / "tunnel.yml";  // the etc folder does not exist yet
    // The counter belongs to the process and other tests raise it too, so only the difference from
    // this value means anything.
    const auto before = tunnel_generation();
    ASSERT_TRUE(write_tunnel_file(target, "same\n"));
    EXPECT_EQ(tunnel_generation(), before + 1);
    // The text is the same as before, yet the generation must rise again: it counts writes, not
    // changes of content.
    ASSERT_TRUE(write_tunnel_file(target, "same\n"));
    EXPECT_EQ(tunnel_generation(), before + 2);
    EXPECT_EQ(read_file(target), "same\n");
    // The text goes through a temporary file beside the target; after a successful write nothing
    // of it may remain.
    EXPECT_FALSE(fs::exists(dir / "etc" / "tunnel.yml.tmp"));
    // The helper may return no answer, and then the access check is skipped instead of failing.
    if (auto owner_only = test::owner_only_access(target)) {
        EXPECT_TRUE(*owner_only);
    }
}

TEST(TunnelFile, AFailedWriteKeepsTheOldFileAndTheGeneration) {
    TempDir dir;
    // The target is a folder that holds a file: the rename over it fails.
    const fs::path target = dir / "tunnel.yml";
    fs::create_directories(target);
    write_file(target / "keep", "old");
    const auto before = tunnel_generation();
    auto r = write_tunnel_file(target, "new\n");
    ASSERT_FALSE(r);
    // The match stops at the opening bracket because the system's reason that follows differs
    // between platforms.
    EXPECT_THAT(r.error().message, HasSubstr("could not write " + target.string() + " ("));
    // A generation raised here would announce a file that was never put in place.
    EXPECT_EQ(tunnel_generation(), before);
    EXPECT_EQ(read_file(target / "keep"), "old");
}

TEST(TunnelOutcome, FailedOkAndPartialTexts) {
    // The first argument is the local write's error and the second the remote update's. A local
    // failure leaves out the host name, so "h" does not show up in the text.
    EXPECT_EQ(tunnel_outcome_text(std::string("could not write x (denied)"), std::nullopt, "h"),
              "FAILED: could not write x (denied) — the tunnel was NOT (re)configured and was "
              "left as it was");
    EXPECT_EQ(tunnel_outcome_text(std::nullopt, std::nullopt, "dev.example.com"),
              "ok (dev.example.com)");
    // A remote error alone is PARTIAL, not FAILED, because the local file has already been written
    // by then.
    EXPECT_EQ(
        tunnel_outcome_text(std::nullopt, std::string("Cloudflare answered HTTP 403 Forbidden"),
                            "dev.example.com"),
        "PARTIAL (dev.example.com): local config written, remote config NOT updated "
        "(Cloudflare answered HTTP 403 Forbidden) — a remote configuration OVERRIDES the "
        "local file, so verify this tunnel before trusting it");
}

TEST(CloudflaredCommands, ArgumentLists) {
    EXPECT_THAT(cloudflared_login_args("TOKEN"),
                ElementsAre("tunnel", "login", "--token", "TOKEN"));
    EXPECT_THAT(cloudflared_list_args(), ElementsAre("tunnel", "list"));
    EXPECT_THAT(cloudflared_create_args("tarnwick-agent-dev"),
                ElementsAre("tunnel", "create", "tarnwick-agent-dev"));
    EXPECT_THAT(cloudflared_route_args("tarnwick-agent-dev", "dev.example.com"),
                ElementsAre("tunnel", "route", "dns", "tarnwick-agent-dev", "dev.example.com"));
    // The file option belongs to "tunnel" and so stands before the "run" subcommand.
    const fs::path file = fs::path("etc") / "tunnel.yml";
    EXPECT_THAT(cloudflared_run_args(file),
                ElementsAre("tunnel", "--config", file.string(), "run"));
    // The path contains a space on purpose: it must stay one list element, without added quotes.
    const fs::path script = fs::path("C:/Program Files/Tarnwick/scripts/fix-tunnel.ps1");
    EXPECT_THAT(fix_tunnel_command(script),
                ElementsAre("powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                            script.string()));
}

TEST(CloudflaredOutput, FindUuidTable) {
    struct Case {
        std::string text;
        std::optional<std::string> uuid;
    };
    // The identifier is returned as it was written, so upper case must not be folded to lower
    // case.
    const std::string upper = "6FF42AE2-765D-4ADF-8112-31C55C1551EF";
    // With "a" in front of the UUID, the first window has a digit where its first hyphen belongs,
    // and the window one byte later matches. A text of 35 characters is one short and gives
    // nothing, as does an underscore in place of a hyphen.
    const Case cases[] = {
        {std::string("id=") + UUID + " more", UUID},
        {"id=" + upper, upper},
        // The first window fails only at its last digit; the scan moves on by one byte.
        {"6ff42ae2-765d-4adf-8112-31c55c1551eg" + std::string(UUID), UUID},
        {std::string("a") + UUID, UUID},
        {"6ff42ae2-765d-4adf-8112-31c55c1551e", std::nullopt},
        {"6ff42ae2_765d-4adf-8112-31c55c1551ef", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_uuid(c.text), c.uuid) << c.text;
}

TEST(CloudflaredOutput, TunnelIdFromListTable) {
    const std::string other = "11111111-2222-3333-4444-555555555555";
    // The listing mixes both line endings and separates columns by spaces or a tab. The row with
    // "not-a-uuid" carries the wanted name and comes before the real one, so a match on the name
    // alone would pick the wrong row.
    const std::string list =
        "You can obtain more detailed information for each tunnel with `cloudflared tunnel "
        "info`\r\n"
        "ID                                   NAME                 CREATED              "
        "CONNECTIONS\r\n"
        "not-a-uuid                           tarnwick-agent-dev   2026-01-01T00:00:00Z\n" +
        other + " tarnwick-agent-devbox 2026-01-01T00:00:00Z 1xFRA\n" + std::string(UUID) +
        "\ttarnwick-agent-dev   2026-01-01T00:00:00Z 2xFRA, 2xAMS\n";
    // The devbox row stands above the dev row, so a prefix comparison would return the other
    // tunnel's id here. The name column has to match in full.
    EXPECT_EQ(tunnel_id_from_list(list, "tarnwick-agent-dev"), UUID);
    EXPECT_EQ(tunnel_id_from_list(list, "tarnwick-agent-devbox"), other);
    // This name is a prefix of both listed names and still must find nothing.
    EXPECT_EQ(tunnel_id_from_list(list, "tarnwick-agent-de"), std::nullopt);
    EXPECT_EQ(tunnel_id_from_list("", "tarnwick-agent-dev"), std::nullopt);
}

TEST(CloudflaredOutput, CreateDiagnosticsCutEachStream) {
    CloudflaredRun run;
    // The output is 301 bytes long, 299 plus a character of two. A cut at exactly 300 would leave
    // half of that character, so the whole character goes and 299 bytes stay.
    run.out = std::string(299, 'o') + "\xc3\xa9";  // the last character straddles 300 bytes
    run.err = "e";
    EXPECT_EQ(create_diagnostics(run), "create_out=" + std::string(299, 'o') + " create_err=e");
}

TEST(CloudflaredDownload, MirrorAndCandidates) {
    const std::string public_url = public_cloudflared_url();
    // The check ends before the part of the file name that depends on the platform. A change of
    // the pinned release has to be made here as well.
    EXPECT_THAT(public_url,
                HasSubstr("/cloudflare/cloudflared/releases/download/2026.8.3/cloudflared-"));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // All three trailing slashes must be gone before the path is added.
    EXPECT_EQ(cloudflared_mirror_url("https://rel.example///")
                  .rfind("https://rel.example/tarnwick-agent/cloudflared", 0),
              0u);
    const CloudflaredSource source{"https://public/x", "0"};
    EXPECT_THAT(cloudflared_candidates(source, std::nullopt), ElementsAre("https://public/x"));
    // A mirror setting of blanks alone counts as none.
    EXPECT_THAT(cloudflared_candidates(source, std::string("  ")), ElementsAre("https://public/x"));
    // The public address stays first and the mirror is the second choice. Surrounding blanks and
    // the final slash are removed before the mirror's address is built.
    EXPECT_THAT(cloudflared_candidates(source, std::string(" https://rel.example/ ")),
                ElementsAre("https://public/x", cloudflared_mirror_url("https://rel.example")));
}

TEST(CloudflaredDownload, DigestsAndTheGuardedWrite) {
    // The length is passed explicitly because the literal starts with a zero byte and would
    // otherwise give an empty string. Each byte becomes two digits, so zero is "00".
    EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
    const std::string payload = "payload";
    const std::string digest = sha256_hex(payload);
    // A fixed digest ties sha256_hex to the real algorithm; the checks below would also hold for a
    // wrong but consistent hash.
    EXPECT_EQ(digest, "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5");
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(digest_matches(digest, upper));
    EXPECT_FALSE(digest_matches(digest, digest.substr(1)));
    // The two texts are equal and have the right length, but g is no hex digit: equality alone is
    // not enough for a match.
    EXPECT_FALSE(digest_matches(std::string(64, 'g'), std::string(64, 'g')));

    TempDir dir;
    const fs::path target = dir / "components" / "cloudflared";
    test::LogCapture logs("tunnel");
    // The digest is compared before anything is written, so after a refusal the target must not
    // exist.
    auto refused = verify_and_write_cloudflared(target, payload, std::string(64, '0'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cloudflared integrity check failed — refusing unverifiable binary");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_THAT(logs.messages(),
                ElementsAre("[tarnwick-agent] provision_tunnel: refusing to write " +
                            target.string() + " — integrity check failed (no write performed)"));

    // The upper-case digest is accepted here too, and the missing components folder is created on
    // the way.
    ASSERT_TRUE(verify_and_write_cloudflared(target, payload, upper));
    EXPECT_EQ(read_file(target), payload);
    EXPECT_TRUE(check_cloudflared_digest(target, digest));
    // The file itself is unchanged; the mismatch comes from asking for another digest. The error
    // names the wanted digest first, then the one computed from the file.
    auto tampered = check_cloudflared_digest(target, std::string(64, 'a'));
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message,
              std::string("want ") + std::string(64, 'a') + ", got " + digest);
}

TEST(OriginCertificate, CopiesFromTheFirstSourceWithACertificate) {
    TempDir dir;
    const fs::path empty = dir / "empty", first = dir / "first", second = dir / "second";
    fs::create_directories(empty);
    fs::create_directories(first);
    fs::create_directories(second);
    write_file(first / "cert.pem", "first cert");
    write_file(first / "a.json", "{}");
    write_file(first / "B.JSON", "{}");
    write_file(second / "cert.pem", "second cert");
    // The order of the sources decides. The empty folder is passed over, the first folder with a
    // certificate is used, and the second is not consulted.
    const CertificateFolders folders{dir / "profile" / ".cloudflared", {empty, first, second}};

    test::LogCapture logs("tunnel");
    copy_origin_certificate(folders);
    EXPECT_EQ(read_file(folders.destination / "cert.pem"), "first cert");
    EXPECT_TRUE(fs::exists(folders.destination / "a.json"));
    // The extension is compared with its case, so B.JSON stays behind while a.json is copied.
    EXPECT_FALSE(fs::exists(folders.destination / "B.JSON"));
    EXPECT_THAT(
        logs.messages(),
        ElementsAre("[tarnwick-agent] provision_tunnel: copied cloudflared credentials from " +
                    first.string()));

    // A destination that has a certificate is left alone, silently.
    write_file(first / "cert.pem", "changed");
    copy_origin_certificate(folders);
    EXPECT_EQ(read_file(folders.destination / "cert.pem"), "first cert");
    // The capture still holds the first call's message, so a count of one means that the second
    // call logged nothing.
    EXPECT_EQ(logs.messages().size(), 1u);
}

TEST(OriginCertificate, OnlyAFileTheProfileOrTheSystemOwnsIsTakenNeverALink) {
    TempDir dir;
    const fs::path theirs = dir / "theirs", linked = dir / "linked", second_name = dir / "second",
                   ours = dir / "ours";
    for (const fs::path& folder : {theirs, linked, second_name, ours})
        fs::create_directories(folder);
    write_file(theirs / "cert.pem", "their cert");
    // If the change of owner failed, this file would be an acceptable certificate and the test
    // would prove nothing, so it stops here.
    ASSERT_TRUE(test::own_by_another_account(theirs / "cert.pem"));
    write_file(dir / "elsewhere.pem", "linked cert");
    // Wine makes no symbolic links: there the link is left out.
    const bool link_made = test::make_file_link(linked / "cert.pem", dir / "elsewhere.pem");
    // The second name is a regular file with the test's own owner, so checks of file type and
    // owner alone would accept it.
    fs::create_hard_link(dir / "elsewhere.pem", second_name / "cert.pem");
    write_file(ours / "cert.pem", "our cert");
    write_file(ours / "a.json", "{}");
    write_file(ours / "b.json", "{\"theirs\":true}");
    // This file lies in the folder that is accepted: a refused json must not stop the certificate
    // and a.json from being copied.
    ASSERT_TRUE(test::own_by_another_account(ours / "b.json"));
    // The acceptable folder comes last, so all the refused ones are tried before it.
    const CertificateFolders folders{dir / "profile" / ".cloudflared",
                                     {theirs, linked, second_name, ours}};

    test::LogCapture logs("tunnel");
    copy_origin_certificate(folders);
    EXPECT_EQ(read_file(folders.destination / "cert.pem"), "our cert");
    // Comparing with true also fails when the helper has no answer, so the access check cannot be
    // skipped here.
    EXPECT_EQ(test::owner_only_access(folders.destination / "cert.pem"), true);
    EXPECT_TRUE(fs::exists(folders.destination / "a.json"));
    EXPECT_FALSE(fs::exists(folders.destination / "b.json"));
    const auto messages = logs.messages();
    std::vector<fs::path> refused_files{theirs / "cert.pem", second_name / "cert.pem",
                                        ours / "b.json"};
    if (link_made) refused_files.push_back(linked / "cert.pem");
    for (const fs::path& refused : refused_files) {
        const std::string named =
            "[tarnwick-agent] provision_tunnel: not copied: " + refused.string() + ": ";
        // Each refused file must be named exactly once. The reason after the colon and the order
        // of the refusals are left open.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.starts_with(named); }),
                  1)
            << refused << "\n"
            << ::testing::PrintToString(messages);
    }
    // The success line comes last, after the refusal of b.json from the same folder.
    EXPECT_EQ(
        messages.back(),
        "[tarnwick-agent] provision_tunnel: copied cloudflared credentials from " + ours.string());
    EXPECT_EQ(read_file(dir / "elsewhere.pem"), "linked cert");
}

TEST(OriginCertificate, NoSourceNamesTheFoldersSearched) {
    TempDir dir;
    // None of these folders exists. A missing source must lead to the message below, not to an
    // error.
    const CertificateFolders folders{dir / "dest", {dir / "a", dir / "b"}};
    test::LogCapture logs("tunnel");
    copy_origin_certificate(folders);
    EXPECT_FALSE(fs::exists(folders.destination / "cert.pem"));
    // This has to stop the test on a wrong count, because the next check reads the first element.
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0],
              "[tarnwick-agent] provision_tunnel: no cert.pem in any system profile (" +
                  (dir / "a").string() + ", " + (dir / "b").string() +
                  ") — `cloudflared tunnel create` will fail with 'Cannot determine default "
                  "origin certificate path'; run `tarnwick tunnel login` first");
}

TEST(TunnelTestHooks, EndpointsAndCertificateFoldersComeFromTheEnvironmentOnlyWithHooks) {
    // The separator of path lists differs between platforms, so the list is built with the
    // platform's own.
    const std::string list = std::string("one") + platform::PATH_LIST_SEPARATOR + "two";
    test::set_env("TARNWICK_TEST_CLOUDFLARE_API", "http://127.0.0.1:9/client/v4");
    test::set_env("TARNWICK_TEST_CLOUDFLARED_URL", "http://127.0.0.1:9/cloudflared");
    test::set_env("TARNWICK_TEST_CLOUDFLARED_SHA256", std::string(64, 'a'));
    test::set_env("TARNWICK_TEST_CLOUDFLARED_CERT_DEST", "dest");
    test::set_env("TARNWICK_TEST_CLOUDFLARED_CERT_SOURCES", list);
    // All three values are read while the variables are set. The variables are removed before the
    // first check, so a failure or the early return leaves nothing behind for later tests.
    const auto source = default_cloudflared_source();
    const auto folders = default_certificate_folders();
    const auto api = cloudflare_api_base();
    for (const char* name :
         {"TARNWICK_TEST_CLOUDFLARE_API", "TARNWICK_TEST_CLOUDFLARED_URL",
          "TARNWICK_TEST_CLOUDFLARED_SHA256", "TARNWICK_TEST_CLOUDFLARED_CERT_DEST",
          "TARNWICK_TEST_CLOUDFLARED_CERT_SOURCES"}) {
        test::unset_env(name);
    }
    // A build without the hooks must ignore the variables and keep the public addresses.
    if (!test_hooks_built_in()) {
        EXPECT_EQ(source.release_url, public_cloudflared_url());
        EXPECT_EQ(api, CLOUDFLARE_API_BASE);
        return;
    }
    EXPECT_EQ(api, "http://127.0.0.1:9/client/v4");
    EXPECT_EQ(source.release_url, "http://127.0.0.1:9/cloudflared");
    EXPECT_EQ(source.pinned_sha256, std::string(64, 'a'));
    EXPECT_EQ(folders.destination, fs::path("dest"));
    EXPECT_THAT(folders.sources, ElementsAre(fs::path("one"), fs::path("two")));
}

}  // namespace
}  // namespace tarnwick
