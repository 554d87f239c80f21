// The MCP diagnostics log line and its file.
#include "mcp/diag.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick {
namespace {

TEST(McpDiag, LinePutsTheUnixMillisecondsInBrackets) {
    EXPECT_EQ(mcp_diag_line(0, "[call] tool=x ms=0 ok"), "[0] [call] tool=x ms=0 ok");
    EXPECT_EQ(mcp_diag_line(1'700'000'000'123, "m"), "[1700000000123] m");
}

TEST(McpDiag, AppendsOneStampedLinePerMessageToTheFolderGiven) {
    test::TempDir dir;
    const auto logs = dir / "logs";  // created on first write
    mcp_diag(logs, "[heal] re-handshaking after session recycle");
    mcp_diag(logs, "first\nsecond");
    const std::string text = test::read_file(logs / "mcp_diag.log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d+\] \[heal\] re-handshaking after session recycle\n)"
                         R"(\[\d+\] first\nsecond\n)")))
        << text;
}

TEST(McpDiag, AnUnwritableFolderIsIgnored) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    mcp_diag(dir / "file" / "logs", "lost");  // a folder under a plain file cannot be made
    EXPECT_EQ(test::read_file(dir / "file"), "x");
}

}  // namespace
}  // namespace tarnwick
