// The MCP diagnostics log line and its file.
#include "mcp/diag.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick {
namespace {

// The time is an argument, so the whole line can be compared as an exact string. Zero prints as a
// bare 0, and the thirteen-digit value would not survive being cut to 32 bits.
TEST(McpDiag, LinePutsTheUnixMillisecondsInBrackets) {
    EXPECT_EQ(mcp_diag_line(0, "[call] tool=x ms=0 ok"), "[0] [call] tool=x ms=0 ok");
    EXPECT_EQ(mcp_diag_line(1'700'000'000'123, "m"), "[1700000000123] m");
}

TEST(McpDiag, AppendsOneStampedLinePerMessageToTheFolderGiven) {
    test::TempDir dir;
    const auto logs = dir / "logs";  // created on first write
    mcp_diag(logs, "[heal] re-handshaking after session recycle");
    // A line break inside a message is written as it is and gets no stamp of its own: the second
    // half of the pattern expects "second" directly after the newline.
    mcp_diag(logs, "first\nsecond");
    const std::string text = test::read_file(logs / "mcp_diag.log");
    // The match must cover the whole text, so a file overwritten by the second call or a missing
    // final newline would fail. The digits stay open because they depend on when the test runs.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d+\] \[heal\] re-handshaking after session recycle\n)"
                         R"(\[\d+\] first\nsecond\n)")))
        << text;
}

TEST(McpDiag, AnUnwritableFolderIsIgnored) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    mcp_diag(dir / "file" / "logs", "lost");  // a folder under a plain file cannot be made
    // Getting here shows that no exception escaped, and the single byte shows that the file in the
    // way was left alone.
    EXPECT_EQ(test::read_file(dir / "file"), "x");
}

TEST(McpDiag, TheClientsMessages) {
    // The arguments appear in the text unchanged: the newline in the body head is kept, and an
    // empty session id leaves nothing between "sid=" and the next space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {diag_rpc("tools/list", "Some(3)", "abc", 200, "{\"x\"\n"),
         "[rpc] method=tools/list id=Some(3) sid=abc http=200 body_head={\"x\"\n"},
        {diag_rpc("notifications/initialized", "None", "", 202, ""),
         "[rpc] method=notifications/initialized id=None sid= http=202 body_head="},
        {diag_restore("https://a.example/"), "[restore] navigating back to https://a.example/"},
        {diag_select_retry(2), "[select] retry 2/4 \xE2\x80\x94 tab list not ready yet"},
        {diag_select_selecting("desktop-view fallback", 1),
         "[select] selecting desktop-view fallback tab 1"},
        {diag_select_list_failed("Internal error: x"),
         "[select] tab list failed (best-effort, ignoring): Internal error: x"},
        {diag_select_retry_failed("e"), "[select] tab list failed on retry (ignoring): e"},
        {diag_select_raw("{}"), "[select] RAW list result: {}"},
        {diag_select_initial("- 0: t"), "[select] initial tab list text: - 0: t"},
    };
    for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
}

}  // namespace
}  // namespace tarnwick
