// POSIX rule for code, on real files: a file, every folder from / down to it and, for a link,
// the way to what it leads to, must be root's or the agent's with no write for its group, for
// every account or for an account or group its access list names; a sticky folder on the way
// may let others add. Trees are walked whole, links followed, within their bounds.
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

#include "platform/code_trust.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// Used as user id and as group id, and spelled out as "account 65534" and "group 65534" in the
// expected messages, so a new value means changing those texts too.
constexpr uid_t OTHER_UID = 65534;
// Access list entry tags and permission bits.
constexpr std::uint16_t USER = 0x02, GROUP = 0x08, RWX = 7, RX = 5;

// An access list in the kernel's form: the owner's, the group's and everyone's entries from
// `mode`, the named entries given (tag, permissions, id) and a mask.
std::string access_list(
    mode_t mode, const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>& named,
    std::uint16_t mask) {
    std::string bytes;
    // Writes the low byte first, as the kernel wants these fields whatever the machine: put(2, 4)
    // gives 02 00 00 00. The shift also drops what does not fit in `count` bytes.
    const auto put = [&](std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    // An entry takes eight bytes: two for the tag, two for the permissions, four for the id.
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    };
    // The header is the format's version, 2. With one named entry the whole list is 4 + 5 * 8 = 44
    // bytes.
    put(2, 4);
    // Entries go in rising tag order, 0x01 to 0x20, because the kernel rejects a list that is out
    // of order. The id 0xffffffff means "no id", for entries that stand for the owner, the owning
    // group, the mask or everyone. A mode of 0755 gives 7, 5 and 5 here.
    entry(0x01, (mode >> 6) & 7, 0xffffffff);
    for (const auto& [tag, perm, id] : named)
        if (tag == 0x02) entry(tag, perm, id);
    // The named users had to come before the owning group and the named groups after it, hence two
    // passes over `named`, whose own order does not matter across the two tags.
    entry(0x04, (mode >> 3) & 7, 0xffffffff);
    for (const auto& [tag, perm, id] : named)
        if (tag == 0x08) entry(tag, perm, id);
    // The mask caps the named entries and the owning group, but not the owner or everyone. A list
    // with named entries must have one or the kernel refuses it.
    entry(0x10, mask, 0xffffffff);
    entry(0x20, mode & 7, 0xffffffff);
    return bytes;
}

// Returns void because ASSERT macros leave the function they stand in. The file system that holds
// the test folder must support access lists.
void set_access_list(const fs::path& path, const std::string& list) {
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
        << path << ": " << std::strerror(errno);
}

// Uses lchown so that a link itself changes hands and what it leads to keeps its owner; the case
// with a link in a sticky folder rests on this. The group is set to the same number.
void own(const fs::path& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path << ": " << std::strerror(errno);
}

// One case of the rule on a small layout below a test folder `top` (root's, 0755): the folders
// above/install/lib/pkg, the file above/install/lib/pkg/index.js, and a folder "elsewhere"
// beside "above".
struct Case {
    std::string name;
    // Runs after the modes have been set to their starting values, so what it changes is what the
    // check sees.
    std::function<void(const fs::path& top)> change;
    // What is checked, below `top`.
    std::function<CodeToRun(const fs::path& top)> code;
    // The entry the refusal names, relative to `top` ("." for `top`), and why; empty when it
    // passes.
    std::string refused;
    // The beginning of the reason, not the whole text: the message may go on after it.
    std::string why;
    // The first number bounds the entries and the second the depth. Below above/install there are
    // lib, lib/pkg and index.js, so {2, 64} is exceeded by count, while {100, 1} accepts lib and
    // is exceeded at lib/pkg, two folders down. Cases that leave it out get the defaults.
    CodeTreeLimits limits{};
};

// The three lists are files to run, folders that code is looked up in, and trees to walk whole.
// The cases show that they are held to different rules, above all for sticky folders.
CodeToRun module(const fs::path& top) {
    return {{top / "above/install/lib/pkg/index.js"}, {}, {}};
}
CodeToRun install_tree(const fs::path& top) {
    return {{}, {}, {top / "above/install"}};
}

void run_cases(const std::vector<Case>& cases) {
    // Giving files away with lchown needs root. It also makes root and the agent one account here,
    // so an entry made by the test starts out with an accepted owner.
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so owners, links and access lists set by one case cannot
        // reach the next.
        test::TempDir dir;
        const fs::path& top = dir.path();
        fs::create_directories(top / "above/install/lib/pkg");
        fs::create_directories(top / "elsewhere");
        test::write_file(top / "above/install/lib/pkg/index.js", "module.exports = 1;\n");
        // The modes are set outright because those given at creation depend on the umask: with
        // 0002 the folders would be 0775 and be refused for their group before the case's own
        // change counted.
        for (const fs::path& p :
             {top, top / "above", top / "above/install", top / "above/install/lib",
              top / "above/install/lib/pkg", top / "elsewhere"})
            ::chmod(p.c_str(), 0755);
        ::chmod((top / "above/install/lib/pkg/index.js").c_str(), 0644);
        c.change(top);
        const auto checked = check_code(c.code(top), c.limits);
        if (c.refused.empty()) {
            EXPECT_TRUE(checked) << checked.error().text();
            continue;
        }
        // Leaves run_cases, so later cases do not run: without a refusal there is no error text to
        // read below.
        ASSERT_FALSE(checked);
        // A refused entry of "." gives "top/." and then "top/" once normalised. That has no file
        // name, so parent_path is used to take off the trailing slash and match the path as the
        // message prints it.
        const fs::path named = (top / c.refused).lexically_normal();
        const std::string entry =
            named.has_filename() ? named.string() : named.parent_path().string();
        // The ": " right after the path pins down which entry is named: a message about lib/pkg
        // does not pass for one about lib.
        EXPECT_TRUE(checked.error().text().starts_with(entry + ": " + c.why))
            << checked.error().text();
    }
}

TEST(CheckCode, FilesAndEveryFolderFromTheRoot) {
    const auto chmod_at = [](std::string relative, mode_t mode) {
        // Captures by value, since the returned function runs after chmod_at and its parameters
        // are gone.
        return [relative, mode](const fs::path& top) { ::chmod((top / relative).c_str(), mode); };
    };
    const auto owned_by_other = [](std::string relative) {
        return [relative](const fs::path& top) { own(top / relative, OTHER_UID); };
    };
    // The case functions below hold these strings by reference, which works because run_cases
    // calls them before the test returns.
    const std::string lib = "above/install/lib";
    const std::string pkg = "above/install/lib/pkg";
    const std::string file = "above/install/lib/pkg/index.js";
    run_cases({
        {"as installed", [](const fs::path&) {}, module, "", ""},
        {"a folder above the install folder open to all", chmod_at("above", 0777), module, "above",
         "every account may write in it"},
        {"every account may write", chmod_at(pkg, 0757), module, pkg,
         "every account may write in it"},
        {"a sticky folder on the way, open to all", chmod_at(lib, 01777), module, "", ""},
        {"a sticky folder on the way, and another account's folder in it",
         [&](const fs::path& top) {
             ::chmod((top / lib).c_str(), 01777);
             // The sticky folder by itself passes, as the case before shows, so the refusal here
             // comes from the owner of the folder inside it.
             own(top / pkg, OTHER_UID);
         },
         module, pkg, "the folder belongs to another account"},
        {"the install folder itself", chmod_at("above/install", 0775), module, "above/install",
         "its group may write in it"},
        {"another account's folder", owned_by_other(lib), module, lib,
         "the folder belongs to another account"},
        {"an access list naming another account",
         [&](const fs::path& top) {
             // The kernel shows the mask in the mode's group bits, so the folder now reads as 0775
             // although its group's own entry is still 5. The expected reason is the named
             // account, not the group.
             set_access_list(top / pkg, access_list(0755, {{USER, RWX, OTHER_UID}}, RWX));
         },
         module, pkg, "its access list lets account 65534 write in it"},
        {"an access list naming a group",
         [&](const fs::path& top) {
             set_access_list(top / lib, access_list(0755, {{GROUP, RWX, OTHER_UID}}, RWX));
         },
         module, lib, "its access list lets group 65534 write in it"},
        {"an access list whose mask keeps writers out",
         [&](const fs::path& top) {
             // The named entry asks for 7 but the mask allows 5, and 7 & 5 = 5 has no write bit,
             // so the account cannot write after all.
             set_access_list(top / pkg, access_list(0755, {{USER, RWX, OTHER_UID}}, RX));
         },
         module, "", ""},
        {"an access list naming root alone",
         [&](const fs::path& top) {
             // The mode reads as 0775 here too because of the mask, yet nobody but root gains
             // writing, so a check going by the mode's group bits would wrongly refuse it.
             set_access_list(top / pkg, access_list(0755, {{USER, RWX, 0}}, RWX));
         },
         module, "", ""},
        {"the file belongs to another account", owned_by_other(file), module, file,
         "the file belongs to another account"},
        {"every account may write to the file", chmod_at(file, 0646), module, file,
         "every account may write to it"},
        {"the file's group may write to it", chmod_at(file, 0664), module, file,
         "its group may write to it"},
        {"an access list lets another account write to the file",
         [&](const fs::path& top) {
             set_access_list(top / file, access_list(0644, {{USER, RWX, OTHER_UID}}, RWX));
         },
         module, file, "its access list lets account 65534 write to it"},
        {"a folder where a file is looked for", [](const fs::path&) {},
         [&](const fs::path& top) {
             // Owner and mode are fine here; it is the kind of entry that is refused.
             return CodeToRun{{top / pkg}, {}, {}};
         },
         pkg, "not a file"},
        {"a missing file no one else may make", [](const fs::path&) {},
         [&](const fs::path& top) {
             // Nothing is there to check, but the folder that would hold the file is closed to
             // others, so they cannot put one there.
             return CodeToRun{{top / pkg / "gone.js"}, {}, {}};
         },
         "", ""},
        {"a missing file in a sticky folder open to all", chmod_at(pkg, 01777),
         [&](const fs::path& top) {
             // A sticky bit stops others from replacing what is there, not from adding names.
             // Another account could make gone.js, so the folder that passes on the way to an
             // existing file is refused for a missing one.
             return CodeToRun{{top / pkg / "gone.js"}, {}, {}};
         },
         pkg, "every account may write in it"},
        {"a folder looked up in, sticky and open to all", chmod_at(pkg, 01777),
         [&](const fs::path& top) {
             // The same holds for a lookup: a file added by another account could be the one
             // found.
             return CodeToRun{{}, {top / pkg}, {}};
         },
         pkg, "every account may write in it"},
    });
}

TEST(CheckCode, LinksAreFollowedAndTheWayToWhereTheyLeadChecked) {
    const std::string lib = "above/install/lib";
    // lib/pkg made a link to `target` (relative to the test folder), the folder it held moved
    // there first.
    const auto pkg_leads_to = [&](std::string target, std::function<void(const fs::path&)> more) {
        return [lib, target, more](const fs::path& top) {
            fs::create_directories((top / target).parent_path());
            // The move keeps index.js reachable under its old path and frees the name lib/pkg for
            // the link. The target must not exist as a filled folder.
            fs::rename(top / lib / "pkg", top / target);
            fs::create_directory_symlink(top / target, top / lib / "pkg");
            // Comes last, so owners and modes are changed on the finished layout.
            more(top);
        };
    };
    run_cases({
        {"a link to a folder whose way passes",
         pkg_leads_to("elsewhere/pkg", [](const fs::path&) {}), module, "", ""},
        {"a link into another account's folder",
         pkg_leads_to("elsewhere/pkg",
                      [](const fs::path& top) { own(top / "elsewhere", OTHER_UID); }),
         module, "elsewhere", "the folder belongs to another account"},
        {"a link whose target's folder every account may write",
         pkg_leads_to("elsewhere/pkg",
                      [](const fs::path& top) { ::chmod((top / "elsewhere").c_str(), 0777); }),
         module, "elsewhere", "every account may write in it"},
        {"a link to a file another account may write",
         [&](const fs::path& top) {
             test::write_file(top / "elsewhere/real.js", "");
             ::chmod((top / "elsewhere/real.js").c_str(), 0646);
             // A link cannot be made over an existing name, so the real file goes first.
             fs::remove(top / lib / "pkg/index.js");
             // A relative link is read from the folder it lies in: four steps up from
             // above/install/lib/pkg pass lib, install and above and end at `top`. The refusal
             // names the file reached, not the link.
             fs::create_symlink("../../../../elsewhere/real.js", top / lib / "pkg/index.js");
         },
         module, "elsewhere/real.js", "every account may write to it"},
        {"a link of another account's in a sticky folder",
         [&](const fs::path& top) {
             ::chmod((top / lib).c_str(), 01777);
             fs::create_directory_symlink(top / lib / "pkg", top / lib / "theirs");
             // Only the link changes owner. Its target lib/pkg stays root's and the sticky lib is
             // accepted on the way, so the link's owner is the one reason left to refuse.
             own(top / lib / "theirs", OTHER_UID);
         },
         [&](const fs::path& top) {
             return CodeToRun{{top / lib / "theirs/index.js"}, {}, {}};
         },
         lib + "/theirs", "the link belongs to another account"},
        {"\"..\" after a link goes up from where the link leads",
         [&](const fs::path& top) {
             // lib/up leads to elsewhere/deep: up/../index.js is elsewhere/index.js, not the
             // lib/index.js another account owns.
             fs::create_directories(top / "elsewhere/deep");
             test::write_file(top / "elsewhere/index.js", "");
             test::write_file(top / lib / "index.js", "");
             own(top / lib / "index.js", OTHER_UID);
             fs::create_directory_symlink(top / "elsewhere/deep", top / lib / "up");
         },
         [&](const fs::path& top) {
             // Joining paths keeps the "..", so the check receives it as written. Dropping "up/.."
             // as plain text would lead to lib/index.js and a refusal.
             return CodeToRun{{top / lib / "up/../index.js"}, {}, {}};
         },
         "", ""},
        {"links that lead to each other",
         [&](const fs::path& top) {
             // A link may be made before its target exists, which lets the two point at each
             // other. Following them has no end, so the check has to stop by counting.
             fs::create_symlink("b", top / lib / "a");
             fs::create_symlink("a", top / lib / "b");
         },
         [&](const fs::path& top) {
             return CodeToRun{{top / lib / "a"}, {}, {}};
         },
         lib + "/a", "more than 40 links on the way"},
    });
}

TEST(CheckCode, TreesAreWalkedWholeWithinTheirBounds) {
    const std::string lib = "above/install/lib";
    // A sticky folder open to all passes on the way to a file but not inside a tree, where an
    // added file would become part of the code.
    run_cases({
        {"as installed", [](const fs::path&) {}, install_tree, "", ""},
        {"a file deep inside another account may write",
         [&](const fs::path& top) { ::chmod((top / lib / "pkg/index.js").c_str(), 0666); },
         install_tree, lib + "/pkg/index.js", "every account may write to it"},
        {"a sticky folder inside, open to all",
         [&](const fs::path& top) { ::chmod((top / lib).c_str(), 01777); }, install_tree, lib,
         "every account may write in it"},
        {"a link inside to a folder in another account's",
         [&](const fs::path& top) {
             fs::create_directories(top / "elsewhere/theirs/mod");
             // Changes this one folder and not mod inside it, so the refusal must come from
             // checking the way to the link's target, not just the target.
             own(top / "elsewhere/theirs", OTHER_UID);
             fs::create_directory_symlink(top / "elsewhere/theirs/mod", top / lib / "mod");
         },
         install_tree, "elsewhere/theirs", "the folder belongs to another account"},
        {"a link inside leading to a file of another account's",
         [&](const fs::path& top) {
             test::write_file(top / "elsewhere/x.js", "");
             // The link stays root's, so the refusal has to name the file it leads to.
             own(top / "elsewhere/x.js", OTHER_UID);
             fs::create_symlink(top / "elsewhere/x.js", top / lib / "x.js");
         },
         install_tree, "elsewhere/x.js", "the file belongs to another account"},
        {"a link inside to the tree's own top",
         [&](const fs::path& top) {
             // The walk meets its own starting folder again through lib/loop. It must still come
             // to an end, and the loop is no reason to refuse.
             fs::create_directory_symlink(top / "above/install", top / lib / "loop");
         },
         install_tree, "", ""},
        {"a missing tree no one else may make", [](const fs::path&) {},
         [](const fs::path& top) {
             // As with a missing file, it passes because `above` is closed to other accounts, who
             // therefore cannot create the tree.
             return CodeToRun{{}, {}, {top / "above/none"}};
         },
         "", ""},
        {"a tree larger than the bound", [](const fs::path&) {}, install_tree, "above/install",
         "more than 2 entries to check", CodeTreeLimits{2, 64}},
        {"a tree deeper than the bound", [](const fs::path&) {}, install_tree, lib + "/pkg",
         "more than 1 folders deep below", CodeTreeLimits{100, 1}},
    });
}

}  // namespace
}  // namespace tarnwick::platform
