// `reg query` output parsing and the icacls argument list.
#include "platform/win_forms.h"

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

// One parser run: the command's output, the value name to look up and the data expected, empty
// when nothing usable is found.
struct RegCase {
    const char* name;
    std::string output;
    const char* value;
    std::optional<std::string> expected;
};

TEST(RegQueryParse, Table) {
    const std::string head = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Agent\r\n";
    // The data is what follows REG_SZ on the line, trimmed at the ends, so inner spaces as in
    // Program Files survive. An empty value counts as absent. The search stops at the first line
    // holding the name: "InstallDir is queried" has no REG_SZ, so the result is empty although the
    // next line would parse.
    const RegCase cases[] = {
        {"plain value", head + "    InstallDir    REG_SZ    C:\\Tarnwick\r\n\r\n", "InstallDir",
         "C:\\Tarnwick"},
        {"trailing spaces trimmed, inner kept",
         head + "    InstallDir    REG_SZ    C:\\Program Files\\Tarnwick   \r\n", "InstallDir",
         "C:\\Program Files\\Tarnwick"},
        {"expand_sz is not read", head + "    InstallDir    REG_EXPAND_SZ    %ProgramFiles%\r\n",
         "InstallDir", std::nullopt},
        {"empty value", head + "    DataDir    REG_SZ    \r\n", "DataDir", std::nullopt},
        {"name absent", head + "    DataDir    REG_SZ    D:\\x\r\n", "NodePath", std::nullopt},
        {"second REG_SZ ends the value", "    NodePath    REG_SZ    C:\\n REG_SZ junk\n",
         "NodePath", "C:\\n"},
        {"LF-only lines", "x\n    DataDir    REG_SZ    /var/lib/tarnwick\n", "DataDir",
         "/var/lib/tarnwick"},
        {"first matching line decides",
         "InstallDir is queried\n    InstallDir    REG_SZ    C:\\x\n", "InstallDir", std::nullopt},
        {"empty output", "", "InstallDir", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_reg_query_value(c.output, c.value), c.expected) << c.name;
    }
}

// /inheritance:r drops the entries inherited from the folder, and /grant:r replaces earlier grants
// to the same account instead of adding to them. The accounts are given as SIDs, S-1-5-18 for
// Local System and S-1-5-32-544 for Administrators, since account names differ between Windows
// languages.
TEST(IcaclsArgs, RestrictsToSystemAndAdministrators) {
    EXPECT_EQ(icacls_hardening_args("C:\\x\\config.yaml.tmp"),
              (std::vector<std::string>{"C:\\x\\config.yaml.tmp", "/inheritance:r", "/grant:r",
                                        "*S-1-5-18:(R,W)", "*S-1-5-32-544:(R,W)"}));
}

}  // namespace
}  // namespace tarnwick::platform
