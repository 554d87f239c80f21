// The URL download tool's checks on URLs and destinations.
#include "plugins/system/download.h"

#include <gtest/gtest.h>

#include "plugins/system/mod.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(DownloadUrl, RefusalsFollowTheCheckOrder) {
    // An empty refusal means that the URL is accepted.
    struct Case {
        const char* url;
        std::string refusal;
    };
    const Case cases[] = {
        {"http://localhost:8080/f", ""},
        {"https://example.com/fw.bin", ""},
        {"http://10.example/f", ""},
        {"ftp://example.com/f", "url must start with http:// or https://"},
        {"HTTPS://example.com/f", "url must start with http:// or https://"},
        {"http://127.0.0.1/f", std::string(IP_URL_BLOCKED)},
        {"http://2130706433/f", std::string(IP_URL_BLOCKED)},
        {"http://0x7f.1/f", std::string(IP_URL_BLOCKED)},
        {"http://[::1]:80/f", std::string(IP_URL_BLOCKED)},
        {"https://[2001:db8::1]/f", std::string(IP_URL_BLOCKED)},
        {"http://1.2.3.4./f", std::string(IP_URL_BLOCKED)},
        // The host in its ASCII form decides.
        {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:8080/f", ""},
        {"http://b\u00FCcher.example/f", ""},
        {"http://127.0.0.1\u200C:8080/f", std::string(IP_URL_BLOCKED)},
        {"http://127.0.0.\u200D1/f", std::string(IP_URL_BLOCKED)},
        {"http://0x7f.\u200C1/f", std::string(IP_URL_BLOCKED)},
    };
    for (const auto& c : cases) EXPECT_EQ(refuse_download_url(c.url), c.refusal) << c.url;
    // Only the prefix is compared. The second URL has a host made of nothing but an ignorable
    // character, which leaves it empty once mapped to ASCII.
    EXPECT_TRUE(refuse_download_url("http://").starts_with("invalid url: "));
    EXPECT_TRUE(refuse_download_url("http://\u200C/f").starts_with("invalid url: "));
}

TEST(DownloadUrl, HostsEndingInANumberAreAddresses) {
    // The last label decides, after percent-decoding and mapping to ASCII: "a.b.1" counts because
    // it ends in 1, and a bare "0x" counts as a number. Full-width digits, ideographic dots and
    // invisible characters do not hide one.
    for (const char* host :
         {"127.0.0.1", "2130706433", "0x7f000001", "0x7F.0.0.1", "1.0x", "::1", "fe80::1%eth0",
          "a.b.1", "127.0.0.\uFF11", "127\u30020\u30020\u30021", "127\uFF0E0\uFF610.1",
          "\uFF10\uFF38\uFF17\uFF26.1", "127.0.0.%31", "127.0.0.1\u00AD", "127.0.0.\u2488",
          "ex.\U0001D7CF", "127.0.0.1\u200C", "127.0.0.\u200D1"})
        EXPECT_TRUE(is_ip_literal_host(host)) << host;
    // A number in front does not matter, as in "1.example", and neither does a label that only
    // resembles one, such as "0xg" or "a1". Bytes that are not UTF-8 give false.
    for (const char* host : {"localhost", "example.com", "1.example", "0xg", "x0x1", "a1",
                             "\uFF11.example", "1.\uFF47", "%31.example", "1.\xFF"})
        EXPECT_FALSE(is_ip_literal_host(host)) << host;
}

TEST(DownloadPath, RelativePathsLandInTheDownloadsFolder) {
    const fs::path downloads = fs::path("/data") / "downloads";
    EXPECT_EQ(download_dir_path(downloads, "fw/image.bin"), downloads / "fw/image.bin");
    // Built from the current folder so that it is absolute on Windows too, where a path needs a
    // drive to be absolute. An absolute path is kept and not placed under downloads.
    const fs::path absolute = fs::current_path() / "abs" / "f";
    EXPECT_EQ(download_dir_path(downloads, absolute), absolute);
}

TEST(DownloadPath, VerbatimPrefixesAreStripped) {
    EXPECT_EQ(strip_verbatim_prefix(R"(\\?\D:\in\fw.bin)"), R"(D:\in\fw.bin)");
    EXPECT_EQ(strip_verbatim_prefix(R"(\\?\UNC\server\share\f)"), R"(\\server\share\f)");
    EXPECT_EQ(strip_verbatim_prefix(R"(\\?\unc\server\f)"), R"(unc\server\f)");
    EXPECT_EQ(strip_verbatim_prefix("/plain/path"), "/plain/path");
}

// The position is part of what is checked: index 4 of nine routes. Inserting a tool before it
// breaks this test.
TEST(SystemPlugin, ListsTheDownloadToolFifth) {
    SystemPlugin plugin("/data");
    const auto routes = plugin.tool_router();
    ASSERT_EQ(routes.size(), 9u);
    EXPECT_EQ(routes[4].name, "system_file_download");
    // Compares the whole declaration as text. Properties come out sorted by name, whereas
    // "required" is an array and keeps its declared order, url before path.
    EXPECT_EQ(routes[4].input_schema.dump(),
              R"({"properties":{"path":{"description":"Destination path on the device (absolute )"
              R"(recommended, e.g. D:\\Tarnwick\\downloads\\file.zip). Parent dirs are )"
              R"(auto-created.","type":"string"},"url":{"description":"HTTP or HTTPS URL to )"
              R"(download (a relay URL from system_file_upload counts). IP-literal hosts are )"
              R"(rejected (SSRF guard) — use a hostname.","type":"string"}},"required":["url",)"
              R"("path"],"type":"object"})");
    EXPECT_NE(routes[4].description.find("\u22644 MiB inline text"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
