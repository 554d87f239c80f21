// The upload tool against a stand-in gateway that records what it receives: the request's
// form, the reading of the gateway's answers, and the refusals that send nothing.
#include "plugins/system/upload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/env.h"
#include "support/temp_dir.h"
#include "support/upload_gateway.h"

namespace tarnwick::system_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The base is taken as plain text: a trailing slash gives a double slash, and a base that already
// has a "?" gets "&name=" instead of "?name=". Names are form-encoded byte by byte, so a space
// becomes "+", the two UTF-8 bytes of é become %C3%A9, and "~" becomes %7E while "*", "-", "." and
// "_" stay.
TEST(UploadUrl, Table) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"https://gw.example", "my report.bin", "https://gw.example/api/upload?name=my+report.bin"},
        {"https://gw.example/", "a.bin", "https://gw.example//api/upload?name=a.bin"},
        {"https://gw.example/x?k=v", "a.bin", "https://gw.example/x?k=v/api/upload&name=a.bin"},
        {"https://gw.example", "r\xC3\xA9sum\xC3\xA9 (1)*-._~.txt",
         "https://gw.example/api/upload?name=r%C3%A9sum%C3%A9+%281%29*-._%7E.txt"},
        {"https://gw.example", "", "https://gw.example/api/upload?name="},
    };
    for (const auto& [base, name, url] : cases) EXPECT_EQ(upload_url(base, name), url) << name;
}

// An unset variable and an empty one differ for the base URL: unset gives the default, while empty
// stays empty. The default ends in .invalid, a reserved top-level domain that never names a real
// host.
TEST(GatewaySettings, DefaultsAndValues) {
    EXPECT_EQ(gateway_base_url(std::nullopt), DEFAULT_GATEWAY_URL);
    EXPECT_TRUE(std::string(DEFAULT_GATEWAY_URL).starts_with("https://"));
    EXPECT_TRUE(std::string(DEFAULT_GATEWAY_URL).ends_with(".invalid"));
    EXPECT_EQ(gateway_base_url(std::string()), "");
    EXPECT_EQ(gateway_device_token(std::nullopt), "");
    EXPECT_EQ(gateway_device_token(std::string("t")), "t");
}

// Points the tool at the recording gateway through the two environment variables, which belong to
// the whole process, so TearDown removes them before the next test.
class FileUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        test::set_env(std::string(GATEWAY_URL_VAR), gateway.base());
        test::set_env(std::string(DEVICE_TOKEN_VAR), "device-token-1");
        // The explicit length of 9 is needed because the data starts with a NUL byte, where a
        // plain C string would end. The NUL and the 0xFF also show that the body is sent as raw
        // bytes, not as text.
        test::write_file(dir / "my report.bin", std::string("\x00\x01 bytes\xFF", 9));
        path = (dir / "my report.bin").generic_string();
    }
    void TearDown() override {
        test::unset_env(std::string(GATEWAY_URL_VAR));
        test::unset_env(std::string(DEVICE_TOKEN_VAR));
    }
    // Refusals and gateway failures come back as a JSON value with "ok" false, so value() holds
    // for them too. A call without a path takes the error branch instead and must not go through
    // this helper.
    json upload(const std::string& p) { return file_upload({{"path", p}}).value(); }

    test::UploadGateway gateway;
    test::TempDir dir;
    std::string path;
};

TEST_F(FileUpload, SendsThePutAndAnswersWithTheGatewaysUrl) {
    gateway.answer(200, R"({"url":"https://gw.example/d/abc","size":42})");
    // "bytes" is the size the gateway reports, 42 here, not the 9 bytes of the file.
    EXPECT_EQ(upload(path),
              json({{"bytes", 42}, {"ok", true}, {"url", "https://gw.example/d/abc"}}));
    const auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/api/upload?name=my+report.bin");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer device-token-1");
    // The file's type travels in X-Content-Type, and the ordinary Content-Type header must be
    // absent.
    EXPECT_EQ(seen[0].header("X-Content-Type"), "application/octet-stream");
    EXPECT_FALSE(seen[0].has_header("Content-Type"));
    EXPECT_EQ(seen[0].body, std::string("\x00\x01 bytes\xFF", 9));
}

// A 200 answer that is valid JSON but lacks the fields, or is not even an object, still counts as
// success with 0 bytes and an empty url. Another status is reported by its code and reason without
// the body, and a 200 body that is not JSON is a parse error.
TEST_F(FileUpload, ReadsTheGatewaysAnswers) {
    gateway.answer(200, "{}");
    EXPECT_EQ(upload(path), json({{"bytes", 0}, {"ok", true}, {"url", ""}}));
    gateway.answer(200, "[1,2]");
    EXPECT_EQ(upload(path), json({{"bytes", 0}, {"ok", true}, {"url", ""}}));
    gateway.answer(404, "gone", "text/plain");
    EXPECT_EQ(upload(path), json({{"error", "upload returned 404 Not Found"}, {"ok", false}}));
    gateway.answer(200, "<html>hello</html>", "text/html");
    const json html = upload(path);
    EXPECT_EQ(html["ok"], false);
    EXPECT_TRUE(html["error"].get<std::string>().starts_with("parse response: ")) << html;
    // All four uploads reached the gateway, so the failures above come from reading its answers
    // and not from a refusal beforehand.
    EXPECT_EQ(gateway.requests().size(), 4u);
}

TEST_F(FileUpload, RefusalsSendNothing) {
    // With the variable unset the base is the default address, which the tool treats as "not
    // configured" instead of trying to reach it.
    test::unset_env(std::string(GATEWAY_URL_VAR));
    EXPECT_EQ(upload(path),
              json({{"error",
                     "no upload gateway configured: set TARNWICK_GATEWAY_URL to the gateway's "
                     "base URL"},
                    {"ok", false}}));
    // The token would travel in clear text over plain http, so a host that is not loopback is
    // refused. The fixture's own gateway runs on this machine.
    test::set_env(std::string(GATEWAY_URL_VAR), "http://gateway.example.invalid");
    EXPECT_EQ(upload(path),
              json({{"error",
                     "upload refused: the device token is sent only over https (plain http only "
                     "to a loopback host), not to "
                     "http://gateway.example.invalid/api/upload?name=my+report.bin"},
                    {"ok", false}}));
    test::set_env(std::string(GATEWAY_URL_VAR), "relative/base");
    EXPECT_TRUE(upload(path)["error"].get<std::string>().starts_with("bad upload url: "));
    EXPECT_TRUE(gateway.requests().empty());
}

// These failures are found before anything is sent, while the environment still points at the
// working gateway.
TEST_F(FileUpload, FileChecks) {
    EXPECT_EQ(upload(dir.path().generic_string()), json({{"error", "not a file"}, {"ok", false}}));
    const std::string missing = (dir / "missing").generic_string();
    EXPECT_EQ(upload(missing), json({{"error", "file not found: " + missing}, {"ok", false}}));
    test::write_file(dir / "huge", "");
    // Sets the length without the test writing the content: 100 MiB is 104857600 bytes, and one
    // more is just over the limit.
    fs::resize_file(dir / "huge", UPLOAD_MAX_BYTES + 1);
    EXPECT_EQ(upload((dir / "huge").generic_string()),
              json({{"error", "file too large (104857601 bytes, max 104857600)"}, {"ok", false}}));
    auto no_path = file_upload(json::object());
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().to_string(), "Invalid parameters: missing required field: path");
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace tarnwick::system_tools
