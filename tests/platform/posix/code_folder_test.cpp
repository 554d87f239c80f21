// POSIX check of the folders code is run from: every folder from the file's up to the install
// folder must be root's or the agent's, with no write for its group, for every account or for
// an account or group its access list names; folders above the install folder do not count.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/code_folder.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER_UID = 65534;
// Access list entry tags and permission bits.
constexpr std::uint16_t USER = 0x02, GROUP = 0x08, RWX = 7, RX = 5;

// An access list in the kernel's form: the owner's, the group's and everyone's entries from
// `mode`, the named entries given (tag, permissions, id) and a mask.
std::string access_list(
    mode_t mode, const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>& named,
    std::uint16_t mask) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    };
    put(2, 4);
    entry(0x01, (mode >> 6) & 7, 0xffffffff);
    for (const auto& [tag, perm, id] : named)
        if (tag == 0x02) entry(tag, perm, id);
    entry(0x04, (mode >> 3) & 7, 0xffffffff);
    for (const auto& [tag, perm, id] : named)
        if (tag == 0x08) entry(tag, perm, id);
    entry(0x10, mask, 0xffffffff);
    entry(0x20, mode & 7, 0xffffffff);
    return bytes;
}

void set_access_list(const fs::path& folder, const std::string& list) {
    ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
        << folder << ": " << std::strerror(errno);
}

TEST(CheckCodePath, FoldersOthersMayChangeUpToTheInstallFolder) {
    struct Case {
        std::string name;
        // Changes the layout: the install folder, its "lib" folder and "lib/pkg" in it.
        std::function<void(const fs::path& install)> change;
        // The folder the error names, relative to the install folder; empty when Ok.
        std::string refused;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"as installed", [](const fs::path&) {}, "", ""},
        {"a folder above the install folder open to all",
         [](const fs::path& i) { ::chmod(i.parent_path().c_str(), 0777); }, "", ""},
        {"every account may write",
         [](const fs::path& i) { ::chmod((i / "lib/pkg").c_str(), 0757); }, "lib/pkg",
         "every account may write in it"},
        {"sticky and open to all", [](const fs::path& i) { ::chmod((i / "lib").c_str(), 01777); },
         "lib", "every account may write in it"},
        {"the install folder itself", [](const fs::path& i) { ::chmod(i.c_str(), 0775); }, ".",
         "its group may write in it"},
        {"another account's folder",
         [](const fs::path& i) {
             ASSERT_EQ(::chown((i / "lib").c_str(), OTHER_UID, OTHER_UID), 0);
         },
         "lib", "the folder belongs to another account"},
        {"an access list naming another account",
         [](const fs::path& i) {
             set_access_list(i / "lib/pkg", access_list(0755, {{USER, RWX, OTHER_UID}}, RWX));
         },
         "lib/pkg", "its access list lets account 65534 write in it"},
        {"an access list naming a group",
         [](const fs::path& i) {
             set_access_list(i / "lib", access_list(0755, {{GROUP, RWX, OTHER_UID}}, RWX));
         },
         "lib", "its access list lets group 65534 write in it"},
        {"an access list whose mask keeps writers out",
         [](const fs::path& i) {
             set_access_list(i / "lib/pkg", access_list(0755, {{USER, RWX, OTHER_UID}}, RX));
         },
         "", ""},
        {"an access list naming root alone",
         [](const fs::path& i) {
             set_access_list(i / "lib/pkg", access_list(0755, {{USER, RWX, 0}}, RWX));
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path install = dir.path() / "above" / "install";
        fs::create_directories(install / "lib" / "pkg");
        for (const fs::path& p :
             {install.parent_path(), install, install / "lib", install / "lib/pkg"})
            ::chmod(p.c_str(), 0755);
        c.change(install);
        const auto checked = check_code_path(install / "lib/pkg/index.js", install);
        if (c.refused.empty()) {
            EXPECT_TRUE(checked) << checked.error().text();
            continue;
        }
        ASSERT_FALSE(checked);
        const fs::path named = (install / c.refused).lexically_normal();
        const std::string folder =
            named.has_filename() ? named.string() : named.parent_path().string();
        EXPECT_TRUE(checked.error().text().starts_with(folder + ": " + c.why))
            << checked.error().text();
    }
}

TEST(CheckCodePath, AFileOutsideTheInstallFolderIsRefused) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "install");
    fs::create_directories(dir.path() / "elsewhere");
    const auto checked = check_code_path(dir.path() / "elsewhere/node", dir.path() / "install");
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().text().find("is not inside"), std::string::npos);
    EXPECT_TRUE(check_code_path(dir.path() / "install/node", dir.path() / "install/"));
}

}  // namespace
}  // namespace tarnwick::platform
