// The Windows hand-over of an update: the swap script file it writes. Windows PowerShell 5.1
// reads a script as UTF-8 only when it starts with the byte-order mark; without it a
// non-ASCII install path comes out garbled.
#include "platform/update_handover.h"

#include <gtest/gtest.h>

#include "platform/update_script.h"
#include "platform/win_forms.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

TEST(UpdateHandover, TheScriptFileIsUtf8WithAByteOrderMark) {
    test::TempDir dir;
    // A name with an accented letter and a right single quote (bytes E2 80 99 in UTF-8,
    // 0x92 in the ANSI code page, where PowerShell takes it for a quote).
    const fs::path install = dir.path() / fs::path(u8"Agent \u00e9t\u00e9 \u2019s");
    fs::create_directories(install / "scripts");
    const UpdateHandover handover{.version = "1.0.146",
                                  .install = install,
                                  .logs = install / "logs",
                                  .etc = install / "etc",
                                  .components = install / "components",
                                  .scripts = install / "scripts",
                                  .busy_marker = dir / "update-busy"};
    // Whether WMI takes the script over does not matter here: the file is written first.
    (void)hand_over_update_script(handover);

    const std::string bytes = test::read_file(install / "scripts" / "tarnwick-update.ps1");
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes.starts_with(UTF8_BOM));
    EXPECT_NE(bytes.find("$I = " + powershell_single_quoted(utf8(install)) + "\n"),
              std::string::npos)
        << bytes.substr(0, 600);
}

}  // namespace
}  // namespace tarnwick::platform
