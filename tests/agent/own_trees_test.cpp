// The whole-tree judgement of the agent's own folders on a scripted tree: a folder others may
// change is closed and what it holds judged; what another account made, and a file the agent
// writes, moves or reads as its own that has a second name, is taken away when the agent makes
// it itself and otherwise stops the start with the entry named (on real files too: the records
// at the data folder's top); a link is taken away in the data folder's trees and left to the
// rule for code in the install folder's; a tree larger or deeper than the bounds is refused,
// never cut short, and the refusal says the bound; what a removal left is named where it stays;
// the temporary files of the agent's own writes are found where every name is its own, and
// removed.
#include "agent/own_trees.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process_info.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using platform::CodeEntry;
using platform::CodeEntryKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An entry with nothing against it: a trusted owner and no note that others may change it. The
// other helpers and the cases start from this and add the one property they are about.
CodeEntry own(CodeEntryKind kind) {
    CodeEntry entry;
    entry.kind = kind;
    entry.trusted_owner = true;
    return entry;
}

// Leaves trusted_owner at its default and fills `detail`, which the messages print in brackets
// after the reason, as in "belongs to another account (owner 65534)".
CodeEntry theirs(CodeEntryKind kind) {
    CodeEntry entry;
    entry.kind = kind;
    entry.detail = "owner 65534";
    return entry;
}

// `links` counts every name of the file, the one in the tree included, so 2 means one other name
// elsewhere. The messages quote the number unchanged: 3 gives "a hard link, 3 names".
CodeEntry with_names(std::uint64_t links) {
    CodeEntry entry = own(CodeEntryKind::File);
    entry.links = links;
    return entry;
}

CodeEntry open_to_all(CodeEntryKind kind) {
    CodeEntry entry = own(kind);
    // The wording depends on the kind because lines and refusals quote this text as it is: a
    // folder is written in, a file is written to.
    entry.others_change = kind == CodeEntryKind::Folder ? "every account may write in it"
                                                        : "every account may write to it";
    return entry;
}

/// `text` with every backslash a slash: the paths of the lines as on POSIX, wherever they run.
std::string slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

/// An in-memory tree the calls act on; what they did is recorded.
struct Tree {
    // Keyed by full path and sorted, so a listing comes in the same order on each run and the
    // expected calls can be compared in order. A folder needs an entry of its own to be readable;
    // having children in the map is not enough.
    std::map<fs::path, CodeEntry> entries;
    // Results for the check of a whole tree, by the tree's top path. A tree with no entry here
    // passes, so a test scripts only the failures.
    std::map<fs::path, Result<void>> tree_checks;
    bool removals_fail = false;
    // Entries whose removal leaves something under this name.
    std::map<fs::path, fs::path> left_aside;
    // Closings, removals and whole-tree checks in the order they were made. Reads and listings are
    // left out, so an empty list means that the judgement looked but changed nothing and asked for
    // no whole-tree check.
    std::vector<std::string> done;

    void add(const fs::path& path, CodeEntry entry) { entries[path] = std::move(entry); }

    // The functions work on this Tree through its address, so what one call changes the next one
    // sees, and the Tree must outlive them.
    OwnTreeCalls calls() {
        OwnTreeCalls c;
        c.read = [this](const fs::path& path) -> Result<CodeEntry> {
            // The error kind matters: NotFound is how a tree that does not exist yet is told apart
            // from one that cannot be read, and a case below expects a missing tree to pass.
            auto found = entries.find(path);
            if (found == entries.end()) return fail("missing", ErrorKind::NotFound);
            return found->second;
        };
        c.list = [this](const fs::path& folder) -> Result<std::vector<fs::path>> {
            // Gives the last name part of the direct children only, as a directory listing does.
            // The caller joins each name to the folder and goes down a level by listing again.
            std::vector<fs::path> names;
            for (const auto& [path, entry] : entries)
                if (path.parent_path() == folder) names.push_back(path.filename());
            return names;
        };
        c.close = [this](const fs::path& folder) -> Result<bool> {
            done.push_back("close " + folder.generic_string());
            // Both marks are cleared in the stored entry, so reading the folder again after the
            // closing finds it closed to others.
            entries[folder].others_change.reset();
            entries[folder].others_add.reset();
            return true;
        };
        c.remove = [this](const fs::path& path) -> Result<platform::AsideRemoval> {
            // Fails before anything is recorded or erased, so the tree and `done` stay as they
            // were.
            if (removals_fail) return fail("busy", ErrorKind::PermissionDenied);
            done.push_back("remove " + path.generic_string());
            // Removes the entry and all below it. For /data/logs, the folder itself gives "." and
            // /data/logs/agent.log gives "agent.log", so both go; /data/memory gives "../memory"
            // and stays. The comparison is by whole path parts, so a neighbour such as
            // /data/logs.old stays too, which a plain text prefix would not ensure. The iterator
            // comes from erase() because the erased one is no longer valid.
            for (auto it = entries.begin(); it != entries.end();) {
                const auto relative = it->first.lexically_relative(path);
                if (!relative.empty() && *relative.begin() != "..")
                    it = entries.erase(it);
                else
                    ++it;
            }
            // A removal that left something reports the name the rest now has, with false; a
            // complete one reports the path itself, with true. The entry is gone from the map in
            // both cases.
            const auto left = left_aside.find(path);
            if (left == left_aside.end()) return platform::AsideRemoval{path, true};
            return platform::AsideRemoval{left->second, false};
        };
        c.check_tree = [this](const fs::path& tree) -> Result<void> {
            done.push_back("check " + tree.generic_string());
            auto found = tree_checks.find(tree);
            return found == tree_checks.end() ? Result<void>{} : found->second;
        };
        return c;
    }
};

const fs::path DATA = "/data";

/// The one tree install_top_trees makes of the entry `name` directly in /opt/a.
OwnTree top_tree(const fs::path& name) {
    // at(0) throws when the name yields no tree, so a name that install_top_trees leaves to other
    // rules cannot be used with this helper.
    return install_top_trees("/opt/a", {name}, {}).at(0);
}
// The fate decides what another account's file or folder leads to. Under Remake, as here, it is
// taken away, since the agent can make it again; under Keep, as for the memory folder, it stops
// the start, since its content cannot be made again.
const OwnTree LOGS{DATA / "logs", "logs folder", OwnEntryFate::Remake, {}, OwnLinks::Removed, true};
const OwnTree MEMORY{
    DATA / "memory", "memory folder", OwnEntryFate::Keep, {}, OwnLinks::Removed, true};

/// The helpers' temporary folder as the data folder's trees have it.
OwnTree helpers_tree() {
    // Looked up by role in the real list, so the cases run with the settings the agent uses for
    // this folder and follow them when they change. Renaming the role there breaks this lookup.
    for (const OwnTree& tree : data_trees(DATA))
        if (tree.role == "helpers' temporary folder") return tree;
    // ADD_FAILURE marks the test as failed and goes on; the ASSERT macros return without a value
    // and so cannot be used in a function that returns a tree.
    ADD_FAILURE() << "no helpers' temporary folder among the data folder's trees";
    return {};
}

// Each case puts a few entries into a fresh in-memory tree, judges that one tree and compares
// three things: the calls made, whether the start is stopped, and the last line reported. The
// calls are compared in full, so a removal too many fails a case even when the messages are right.
TEST(OwnTrees, WhatAnotherAccountMadeIsTakenAwayOrStopsTheStart) {
    struct Case {
        const char* name;
        OwnTree tree;
        // Holds the top of the tree as well as what lies in it. Without an entry for the top the
        // tree counts as missing and its content is not looked at.
        std::vector<std::pair<fs::path, CodeEntry>> entries;
        std::vector<std::string> done;
        // Compared as a part of the message, so a case can give just the words it is about. The
        // same goes for `line`.
        std::string stop;  // empty: the start goes on
        std::string line;  // empty: none
    };
    // The fate of a tree is not the whole rule. In the memory folder, which is kept, another
    // account's memory.jsonl stops the start, but its memory.jsonl.tmp is taken away because the
    // agent makes such names itself, and a link is taken away whatever its name. A second name
    // counts by use: a log is removed, a memory file stops the start, and a component that is only
    // read passes. In the helpers' folder the agent's own links stand, while another account's
    // link goes.
    const std::vector<Case> cases = {
        {"an own tree passes untouched",
         MEMORY,
         {{"/data/memory", own(CodeEntryKind::Folder)},
          {"/data/memory/memory.jsonl", own(CodeEntryKind::File)}},
         {},
         "",
         ""},
        {"a missing tree passes", MEMORY, {}, {}, "", ""},
        {"a logs folder of another account is taken away whole",
         LOGS,
         {{"/data/logs", theirs(CodeEntryKind::Folder)},
          {"/data/logs/agent.log", theirs(CodeEntryKind::File)}},
         {"remove /data/logs"},
         "",
         "logs folder /data/logs: /data/logs: the folder belongs to another account (owner "
         "65534); taken away as itself and made anew when used"},
        {"a link in an own logs folder is taken away, the folder closed first",
         LOGS,
         {{"/data/logs", open_to_all(CodeEntryKind::Folder)},
          {"/data/logs/agent.log", own(CodeEntryKind::Link)},
          {"/data/logs/startup.log", own(CodeEntryKind::File)}},
         {"close /data/logs", "remove /data/logs/agent.log"},
         "",
         "logs folder /data/logs: /data/logs/agent.log was a link, not the agent's; taken away as "
         "itself and made anew when used"},
        {"another account's memory file stops the start",
         MEMORY,
         {{"/data/memory", open_to_all(CodeEntryKind::Folder)},
          {"/data/memory/memory.jsonl", theirs(CodeEntryKind::File)}},
         {"close /data/memory"},
         "memory folder /data/memory: /data/memory/memory.jsonl: the file belongs to another "
         "account (owner 65534); the agent does not start",
         "memory folder /data/memory: closed to other accounts"},
        {"an own memory file others may write stops the start",
         MEMORY,
         {{"/data/memory", own(CodeEntryKind::Folder)},
          {"/data/memory/memory.jsonl", open_to_all(CodeEntryKind::File)}},
         {},
         "/data/memory/memory.jsonl: every account may write to it",
         ""},
        {"a temporary file of another account in the memory folder is taken away",
         MEMORY,
         {{"/data/memory", own(CodeEntryKind::Folder)},
          {"/data/memory/memory.jsonl.tmp", theirs(CodeEntryKind::File)},
          {"/data/memory/memory.jsonl", own(CodeEntryKind::File)}},
         {"remove /data/memory/memory.jsonl.tmp"},
         "",
         "memory folder /data/memory: /data/memory/memory.jsonl.tmp: the file belongs"},
        {"a link in the memory folder is taken away, never followed",
         MEMORY,
         {{"/data/memory", own(CodeEntryKind::Folder)},
          {"/data/memory/memory.jsonl", theirs(CodeEntryKind::Link)}},
         {"remove /data/memory/memory.jsonl"},
         "",
         "/data/memory/memory.jsonl was a link"},
        {"a FIFO another account made in the memory folder stops the start",
         MEMORY,
         {{"/data/memory", own(CodeEntryKind::Folder)},
          {"/data/memory/memory.jsonl", theirs(CodeEntryKind::Other)}},
         {},
         "the entry belongs to another account",
         ""},
        {"a log with a second name is taken away as itself",
         LOGS,
         {{"/data/logs", own(CodeEntryKind::Folder)}, {"/data/logs/agent.log", with_names(2)}},
         {"remove /data/logs/agent.log"},
         "",
         "logs folder /data/logs: /data/logs/agent.log: the file has another name elsewhere (a "
         "hard link, 2 names); taken away as itself and made anew when used"},
        {"a memory file with a second name stops the start, naming it",
         MEMORY,
         {{"/data/memory", own(CodeEntryKind::Folder)},
          {"/data/memory/memory.jsonl", with_names(3)}},
         {},
         "memory folder /data/memory: /data/memory/memory.jsonl: the file has another name "
         "elsewhere (a hard link, 3 names); the agent does not start: what it writes there would "
         "change the file by that other name too",
         ""},
        {"a file with a second name where the agent only reads passes",
         {"/opt/a/components", "components folder"},
         {{"/opt/a/components", own(CodeEntryKind::Folder)},
          {"/opt/a/components/node", with_names(2)}},
         {"check /opt/a/components"},
         "",
         ""},
        {"the links a browser of the agent's own helpers left in their folder stand",
         helpers_tree(),
         {{"/data/helper-tmp", own(CodeEntryKind::Folder)},
          {"/data/helper-tmp/org.chromium.Chromium.x1", own(CodeEntryKind::Folder)},
          {"/data/helper-tmp/org.chromium.Chromium.x1/SingletonCookie", own(CodeEntryKind::Link)},
          {"/data/helper-tmp/org.chromium.Chromium.x1/SingletonLock", own(CodeEntryKind::Link)},
          {"/data/helper-tmp/org.chromium.Chromium.x1/SingletonSocket", own(CodeEntryKind::Link)}},
         {},
         "",
         ""},
        {"another account's link in the helpers' folder is taken away, named as theirs",
         helpers_tree(),
         {{"/data/helper-tmp", own(CodeEntryKind::Folder)},
          {"/data/helper-tmp/org.chromium.Chromium.x1", own(CodeEntryKind::Folder)},
          {"/data/helper-tmp/org.chromium.Chromium.x1/SingletonLock", theirs(CodeEntryKind::Link)}},
         {"remove /data/helper-tmp/org.chromium.Chromium.x1/SingletonLock"},
         "",
         "helpers' temporary folder /data/helper-tmp: "
         "/data/helper-tmp/org.chromium.Chromium.x1/SingletonLock: the link belongs to another "
         "account (owner 65534); taken away as itself and made anew when used"},
        {"the helpers' folder itself as a link is taken away, whoever made it",
         helpers_tree(),
         {{"/data/helper-tmp", own(CodeEntryKind::Link)}},
         {"remove /data/helper-tmp"},
         "",
         "helpers' temporary folder /data/helper-tmp: /data/helper-tmp was a link, not the "
         "agent's; taken away as itself and made anew when used"},
        {"a file at the install folder's top with a second name stops the start",
         top_tree("tarnwick-agent.old"),
         {{"/opt/a/tarnwick-agent.old", with_names(2)}},
         {},
         "install folder /opt/a/tarnwick-agent.old: /opt/a/tarnwick-agent.old: the file has "
         "another name elsewhere (a hard link, 2 names); the agent does not start: the file is "
         "also what that other name leads to",
         ""},
        {"an old configuration with a second name stops the start before it is moved",
         top_tree(".tarnwick-release"),
         {{"/opt/a/.tarnwick-release", with_names(2)}},
         {},
         "/opt/a/.tarnwick-release: the file has another name elsewhere (a hard link, 2 names); "
         "the agent does not start: what it writes there would change the file by that other "
         "name too",
         ""},
        {"an old log with a second name is taken away",
         top_tree("agent.log"),
         {{"/opt/a/agent.log", with_names(2)}},
         {"remove /opt/a/agent.log"},
         "",
         "install folder /opt/a/agent.log: /opt/a/agent.log: the file has another name elsewhere "
         "(a hard link, 2 names); taken away as itself"},
        {"old evidence holding a file with a second name stops the start",
         top_tree("pwout"),
         {{"/opt/a/pwout", own(CodeEntryKind::Folder)}, {"/opt/a/pwout/a.png", with_names(2)}},
         {},
         "/opt/a/pwout/a.png: the file has another name elsewhere (a hard link, 2 names)",
         ""},
        {"old components holding a file with a second name pass",
         top_tree("tools"),
         {{"/opt/a/tools", own(CodeEntryKind::Folder)},
          {"/opt/a/tools/cloudflared", with_names(2)}},
         {},
         "",
         ""},
        {"an old shell integration folder of another account is taken away",
         top_tree("shell-integration"),
         {{"/opt/a/shell-integration", theirs(CodeEntryKind::Folder)}},
         {"remove /opt/a/shell-integration"},
         "",
         "/opt/a/shell-integration: the folder belongs to another account"},
        {"a file with a second name below the owner's own folder at the top passes",
         top_tree("profile"),
         {{"/opt/a/profile", own(CodeEntryKind::Folder)}, {"/opt/a/profile/a.db", with_names(2)}},
         {},
         "",
         ""},
        {"an own socket in the helpers' folder stays",
         {DATA / "helper-tmp",
          "helpers' temporary folder",
          OwnEntryFate::Remake,
          {},
          OwnLinks::Removed},
         {{"/data/helper-tmp", own(CodeEntryKind::Folder)},
          {"/data/helper-tmp/hop.sock", own(CodeEntryKind::Other)}},
         {},
         "",
         ""},
    };
    // The tree and its record are new for each case, since a judgement may erase entries and clear
    // marks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        for (const auto& [path, entry] : c.entries) tree.add(path, entry);
        const OwnTreesVerdict verdict = judge_own_trees({c.tree}, tree.calls());
        EXPECT_EQ(tree.done, c.done);
        if (c.stop.empty()) {
            // The streamed part is evaluated only when the expectation fails, which is when `stop`
            // holds a value, so the dereference does not touch an empty optional.
            EXPECT_FALSE(verdict.stop) << *verdict.stop;
        } else {
            // ASSERT and not EXPECT: the next line dereferences `stop`, and the test has to end
            // here if it is empty.
            ASSERT_TRUE(verdict.stop);
            EXPECT_THAT(slashed(*verdict.stop), HasSubstr(c.stop));
        }
        if (c.line.empty()) {
            EXPECT_TRUE(verdict.lines.empty()) << verdict.lines.front();
        } else {
            ASSERT_FALSE(verdict.lines.empty());
            // The last line is the one compared because a closing is reported before what was
            // found inside. For the open logs folder with a link in it, the first line tells of
            // the closing and the last one of the link.
            EXPECT_THAT(slashed(verdict.lines.back()), HasSubstr(c.line));
        }
    }
}

// Two install trees judged in one call. The first shows a folder closed, a part of it remade and a
// link left alone; the second is refused by the whole-tree check, which is the one that looks at
// where links lead.
TEST(OwnTrees, InstallTreesLeaveLinksToTheRuleForCodeAndRemakeTheirOwnScripts) {
    Tree tree;
    tree.add("/opt/a/scripts", open_to_all(CodeEntryKind::Folder));
    // Under the data folder this link would be taken away. Here it has to survive the walk, and
    // the absence of a removal for it in the recorded calls shows that it does.
    tree.add("/opt/a/scripts/fix-tunnel.ps1", own(CodeEntryKind::Link));
    tree.add("/opt/a/scripts/shell-integration", theirs(CodeEntryKind::Folder));
    tree.add("/opt/a/scripts/shell-integration/shellIntegration.bash", theirs(CodeEntryKind::File));
    tree.add("/opt/a/etc", own(CodeEntryKind::Folder));
    tree.add("/opt/a/etc/config.yaml", own(CodeEntryKind::Link));
    // The refusal names a path outside /opt/a/etc, as a check that follows config.yaml to its
    // target would. The entries of the tree alone give no reason to refuse it.
    tree.tree_checks["/opt/a/etc"] = fail("/tmp/x/config.yaml: the file belongs to another account",
                                          ErrorKind::PermissionDenied);
    // The fourth field names what the agent makes itself within a tree that is otherwise kept.
    // That is why another account's shell-integration folder is removed and does not stop the
    // start, although the fate of the scripts folder is Keep.
    const OwnTreesVerdict verdict = judge_own_trees(
        {{"/opt/a/scripts", "scripts folder", OwnEntryFate::Keep, {"shell-integration"}},
         {"/opt/a/etc", "configuration folder"}},
        tree.calls());
    // The order is part of the rule: a folder is closed before its content is judged, so others
    // cannot add to it in the meantime, and the whole-tree check runs last, on what is left after
    // the removals. The file in shell-integration gets no removal of its own, as it went with its
    // folder.
    EXPECT_THAT(tree.done,
                ElementsAre("close /opt/a/scripts", "remove /opt/a/scripts/shell-integration",
                            "check /opt/a/scripts", "check /opt/a/etc"));
    ASSERT_TRUE(verdict.stop);
    EXPECT_EQ(slashed(*verdict.stop),
              "configuration folder /opt/a/etc: /tmp/x/config.yaml: the file belongs to another "
              "account; the agent does not start: another account made it or may change it "
              "(remove it, or make it the agent's own and closed to others)");
    // One line for the closing and one for the removal. The refusal of the second tree is given in
    // `stop` and is not repeated among the lines.
    ASSERT_EQ(verdict.lines.size(), 2u);
    EXPECT_EQ(slashed(verdict.lines[0]),
              "scripts folder /opt/a/scripts: closed to other accounts (/opt/a/scripts: every "
              "account may write in it)");
    EXPECT_THAT(slashed(verdict.lines[1]),
                HasSubstr("/opt/a/scripts/shell-integration: the folder belongs "
                          "to another account"));
}

// First the choice of names at the top of the install folder is tested, then the judgement of two
// of the chosen entries.
TEST(OwnTrees, TheInstallFoldersTopIsJudgedWholeButForWhatOtherRulesJudge) {
    // Of these eleven names three are expected back. etc, scripts and components have trees of
    // their own, tarnwick-agent.exe.new is left out as well, and logs, memory, tmp and var drop
    // out through the list of paths passed below.
    const std::vector<fs::path> names = {"tarnwick-agent.exe",
                                         "tarnwick-agent.exe.local",
                                         "agent.log",
                                         "etc",
                                         "scripts",
                                         "components",
                                         "tarnwick-agent.exe.new",
                                         "logs",
                                         "memory",
                                         "tmp",
                                         "var"};
    // The data folder is the install folder; the temporary folder lies in it, and so does
    // a folder holding the data folder of another installation.
    const std::vector<OwnTree> top = install_top_trees(
        "/opt/a", names, {"/opt/a", "/opt/a/logs", "/opt/a/memory", "/opt/a/tmp/", "/opt/a/var/d"});
    std::vector<std::string> judged;
    // Path and fate are joined into one text per tree, so that a single comparison covers which
    // entries are judged, in what order and with which fate.
    for (const OwnTree& tree : top)
        judged.push_back(fmt::format("{} {}", tree.path.generic_string(),
                                     tree.fate == OwnEntryFate::Remake ? "remade" : "kept"));
    // The install folder being in the list of excluded paths does not exclude its entries.
    // "/opt/a/tmp/" excludes tmp in spite of its trailing slash, and "/opt/a/var/d" excludes var,
    // the folder above it. The trees come in the order of the names given.
    EXPECT_THAT(judged,
                ElementsAre("/opt/a/tarnwick-agent.exe kept",
                            "/opt/a/tarnwick-agent.exe.local kept", "/opt/a/agent.log remade"));

    Tree tree;
    tree.add("/opt/a/tarnwick-agent.exe", own(CodeEntryKind::File));
    tree.add("/opt/a/agent.log", theirs(CodeEntryKind::Link));
    tree.add("/opt/a/tarnwick-agent.exe.local", theirs(CodeEntryKind::Folder));
    tree.add("/opt/a/tarnwick-agent.exe.local/bcrypt.dll", theirs(CodeEntryKind::File));
    // By the order checked above, index 2 is agent.log and index 1 the .local folder. The log goes
    // first so that its removal is seen whatever a stop does to the trees that follow it.
    std::vector<OwnTree> ordered = {top[2], top[1]};
    const OwnTreesVerdict verdict = judge_own_trees(ordered, tree.calls());
    // The link goes as itself, and nothing at the top is judged as code to run.
    EXPECT_THAT(tree.done, ElementsAre("remove /opt/a/agent.log"));
    ASSERT_TRUE(verdict.stop);
    EXPECT_THAT(
        slashed(*verdict.stop),
        HasSubstr("install folder /opt/a/tarnwick-agent.exe.local: "
                  "/opt/a/tarnwick-agent.exe.local: the folder belongs to another account"));
}

TEST(OwnTrees, LinksInTheOwnersEntriesAtTheInstallTopAreJudgedAsThemselves) {
    // A browser profile the owner keeps there: its link to a socket elsewhere is never
    // followed; the same link made by another account stops the start.
    const std::vector<OwnTree> top = install_top_trees("/opt/a", {"profile"}, {});
    // The loop judges this one tree twice with different links in it, so a missing or extra tree
    // would make both rounds meaningless.
    ASSERT_EQ(top.size(), 1u);
    for (const bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "another account's link" : "the owner's link");
        Tree tree;
        tree.add("/opt/a/profile", own(CodeEntryKind::Folder));
        tree.add("/opt/a/profile/SingletonSocket",
                 foreign ? theirs(CodeEntryKind::Link) : own(CodeEntryKind::Link));
        // Scripted to fail in both rounds: if the judgement asked for the whole-tree check here,
        // the owner's own link would stop the start too.
        tree.tree_checks["/opt/a/profile"] = fail("/tmp/s: not a file");
        const OwnTreesVerdict verdict = judge_own_trees(top, tree.calls());
        // The fake records each whole-tree check, so an empty list shows that none was made, and
        // also that the foreign link was not removed before the start was stopped.
        EXPECT_THAT(tree.done, ElementsAre());
        // The owner of the link is the only difference between the rounds, so it alone must decide
        // the outcome.
        EXPECT_EQ(verdict.stop.has_value(), foreign);
        if (verdict.stop) {
            EXPECT_THAT(slashed(*verdict.stop),
                        HasSubstr("/opt/a/profile/SingletonSocket: the link belongs to another "
                                  "account (owner 65534)"));
        }
    }
}

TEST(OwnTrees, ATreeBeyondTheBoundsIsRefusedForTheBoundNeverCutShort) {
    // Five files, and folders one to four levels below the top.
    Tree tree;
    // The folder itself counts as an entry: 1 for it, 5 files and 4 nested folders make 10. That
    // is why a bound of 10 passes and a bound of 9 is refused, although only 9 entries lie below
    // the top.
    tree.add("/data/sessions", own(CodeEntryKind::Folder));
    for (int i = 0; i < 5; ++i)
        tree.add("/data/sessions/s" + std::to_string(i) + ".jsonl", own(CodeEntryKind::File));
    fs::path deep = "/data/sessions";
    // `/=` extends the path and returns it, so each round adds a folder inside the one before: d,
    // d/d, d/d/d and d/d/d/d.
    for (int level = 1; level <= 4; ++level) tree.add(deep /= "d", own(CodeEntryKind::Folder));
    const OwnTree sessions{
        DATA / "sessions", "sessions folder", OwnEntryFate::Keep, {}, OwnLinks::Removed};
    // The same ending is expected for both bounds. It tells the owner what to do, which a bare
    // refusal would not.
    const std::string bound_end =
        "; the agent does not start: it judges no more than that at a start (move out what need "
        "not stay there)";
    struct Case {
        const char* name;
        // The first number bounds the entries, the second the depth in folders below the top. {10,
        // 3} has room for all 10 entries and is refused for the fourth level alone.
        platform::CodeTreeLimits limits;
        std::string stop;  // empty: the start goes on
    };
    const Case cases[] = {
        {"within both", {20, 10}, ""},
        {"a folder exactly as deep as the bound", {10, 4}, ""},
        {"a folder one level deeper",
         {10, 3},
         "sessions folder /data/sessions: /data/sessions/d/d/d/d: more than 3 folders deep" +
             bound_end},
        {"more entries than the bound",
         {9, 4},
         "sessions folder /data/sessions: more than 9 entries to judge" + bound_end},
    };
    // One tree serves all cases. Everything in it is the agent's own and closed to others, so no
    // judgement removes or closes anything and each case sees the same 10 entries.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnTreesVerdict verdict = judge_own_trees({sessions}, tree.calls(), c.limits);
        if (c.stop.empty()) {
            EXPECT_FALSE(verdict.stop) << *verdict.stop;
        } else {
            ASSERT_TRUE(verdict.stop);
            // Compared in full, since the message must name the bound that was met: the path of
            // the folder that lies too deep, or the top folder when there are too many entries.
            EXPECT_EQ(slashed(*verdict.stop), c.stop);
        }
    }
}

TEST(OwnTrees, WhatARemovalLeftIsNamedWhereItStays) {
    Tree tree;
    // The folder is open so that a closing line comes first; the lines on the removals then have
    // the indexes 1 and 2.
    tree.add("/data/logs", open_to_all(CodeEntryKind::Folder));
    for (const char* name : {"a.log", "b.log", "c.log", "d.log"})
        tree.add(fs::path("/data/logs") / name, theirs(CodeEntryKind::File));
    // Of the four files b.log and d.log leave something behind, while a.log and c.log go
    // completely.
    tree.left_aside["/data/logs/b.log"] = "/data/logs/b.log.removed-00ff";
    tree.left_aside["/data/logs/d.log"] = "/data/logs/d.log.removed-0a0b";
    const OwnTreesVerdict verdict = judge_own_trees({LOGS}, tree.calls());
    // Something left under another name is reported but does not stop the start, since the name
    // the agent uses is free again.
    EXPECT_FALSE(verdict.stop) << *verdict.stop;
    ASSERT_EQ(verdict.lines.size(), 3u);
    // Four entries were taken away for the same folder, yet there is one line: it names the first
    // and counts the other 3. This keeps a folder full of foreign files from flooding the log.
    EXPECT_THAT(slashed(verdict.lines[1]),
                HasSubstr("taken away as itself and made anew when used (and 3 more entries)"));
    // Only the removals that left something are counted here, so it is 1 more (d.log) after b.log,
    // not 3.
    EXPECT_EQ(slashed(verdict.lines[2]),
              "logs folder /data/logs: what could not be removed of /data/logs/b.log stays at "
              "/data/logs/b.log.removed-00ff (and 1 more entries left under such names)");
}

// Both files have two names and differ only in their folder. The first judgement must stop for the
// configuration, the second must pass with the component still having its two names.
TEST(OwnTrees, InTheInstallFolderASecondNameCountsWhereTheAgentWrites) {
    Tree tree;
    tree.add("/opt/a/etc", own(CodeEntryKind::Folder));
    tree.add("/opt/a/etc/config.yaml", with_names(2));
    tree.add("/opt/a/components", own(CodeEntryKind::Folder));
    tree.add("/opt/a/components/node", with_names(2));
    const OwnTreesVerdict refused =
        judge_own_trees(install_trees("/opt/a", false, true), tree.calls());
    ASSERT_TRUE(refused.stop);
    EXPECT_THAT(slashed(*refused.stop),
                HasSubstr("configuration folder /opt/a/etc: /opt/a/etc/config.yaml: the file has "
                          "another name elsewhere (a hard link, 2 names)"));

    // The components' files are only run.
    tree.entries.erase("/opt/a/etc/config.yaml");
    // With the configuration file gone, components/node is the only file left with a second name,
    // so a pass can only mean that the rule does not apply to it.
    const OwnTreesVerdict passed =
        judge_own_trees(install_trees("/opt/a", false, true), tree.calls());
    EXPECT_FALSE(passed.stop) << *passed.stop;
}

// Uses real files and the platform's own calls, so it also covers reading the link count from the
// file system and removing one name of a file that has two.
TEST(OwnTrees, RecordsWithASecondNameAtTheDataFoldersTopAreTakenAwayAndStoresStopTheStart) {
    test::TempDir data;
    // Hard links work only within one file system, so both folders have to lie on the same one.
    test::TempDir elsewhere;
    test::write_file(elsewhere / "store", "[]\n");
    const std::vector<std::string> records = {"spill-folders.json", "helper-tmp.stand-in.json"};
    for (const std::string& name : records) {
        test::write_file(elsewhere / name, "{\"folders\":[]}\n");
        fs::create_hard_link(elsewhere / name, data / name);
    }

    const OwnTreesVerdict passed =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    EXPECT_FALSE(passed.stop) << *passed.stop;
    for (const std::string& name : records) {
        // symlink_status does not follow links, so a dangling link left under the name would still
        // count as existing and fail the test.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
        // The removal must take away just the name in the data folder. The file under its other
        // name keeps its content, and its count is back to 1, so no further name was left
        // anywhere.
        EXPECT_EQ(test::read_file(elsewhere / name), "{\"folders\":[]}\n");
        EXPECT_EQ(fs::hard_link_count(elsewhere / name), 1u);
    }
    ASSERT_FALSE(passed.lines.empty());
    EXPECT_THAT(passed.lines.front(),
                HasSubstr(": the file has another name elsewhere (a hard link, 2 names); taken "
                          "away as itself"));

    // The same arrangement for a store in place of a record. The records can be made anew, but
    // what a store holds cannot, so here the start must stop.
    fs::create_hard_link(elsewhere / "store", data / "monitors.json");
    const OwnTreesVerdict refused =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    ASSERT_TRUE(refused.stop);
    // The path is built with string() and compared without slashed(), so both sides use the
    // separators of the platform.
    EXPECT_THAT(*refused.stop, HasSubstr((data / "monitors.json").string() +
                                         ": the file has another name elsewhere (a hard link, 2 "
                                         "names); the agent does not start"));
    // A stopped start leaves the store where it was: still readable in the data folder, with its
    // content unchanged.
    EXPECT_EQ(test::read_file(data / "monitors.json"), "[]\n");
}

// Judges the install trees, the entries at the install folder's top and the data trees together,
// compares the temporary files found with those marked in the table, and then removes them from
// the same tree.
TEST(OwnTrees, TemporaryFilesOfTheAgentsOwnWritesAreFoundWhereEveryNameIsItsOwnAndRemoved) {
    Tree tree;
    struct Case {
        fs::path path;
        CodeEntry entry;
        // True where the judgement must report the path in `stale`. The name alone does not decide
        // it: sessions/s1.jsonl.tmp is reported, while pwout/page.tmp with the same ending is not,
        // because others choose the names in that folder.
        bool stale;
    };
    const std::vector<Case> cases = {
        {"/opt/a/etc/panel-grants-redeemed.txt.tmp-0123456789abcdef", own(CodeEntryKind::File),
         true},
        {"/opt/a/etc/config.yaml", own(CodeEntryKind::File), false},
        {"/opt/a/scripts/shell-integration/shellIntegration.bash.tmp-00ff00ff00ff00ff",
         own(CodeEntryKind::File), true},
        // What the update's swap writes at the install folder's top, and a name of another's.
        {"/opt/a/tarnwick-agent.old" + std::string(platform::EXE_SUFFIX) + ".tmp-Ab12Cd34Ef",
         own(CodeEntryKind::File), true},
        {"/opt/a/notes.tmp", own(CodeEntryKind::File), false},
        {"/data/sessions/s1.jsonl.tmp", own(CodeEntryKind::File), true},
        {"/data/monitors.json.tmp", own(CodeEntryKind::File), true},
        {"/data/spill-folders.json.tmp", own(CodeEntryKind::File), true},
        // Names the browser tools and downloads chose, and what the helpers keep.
        {"/data/pwout/page.tmp", own(CodeEntryKind::File), false},
        {"/data/downloads/report.tmp", own(CodeEntryKind::File), false},
        {"/data/helper-tmp/x.tmp", own(CodeEntryKind::File), false},
        // Another account's is taken away in the judgement itself.
        {"/data/memory/memory.jsonl.tmp", theirs(CodeEntryKind::File), false},
        {"/data/memory/folder.tmp", own(CodeEntryKind::Folder), false},
    };
    // The folders need entries of their own, or the judgement would take them for missing and pass
    // over the files in them. That would make the cases that expect no report succeed for the
    // wrong reason.
    for (const char* folder :
         {"/opt/a/etc", "/opt/a/scripts", "/opt/a/scripts/shell-integration", "/data/sessions",
          "/data/pwout", "/data/downloads", "/data/helper-tmp", "/data/memory"})
        tree.add(folder, own(CodeEntryKind::Folder));
    for (const Case& c : cases) tree.add(c.path, c.entry);

    std::vector<OwnTree> trees = install_trees("/opt/a", true, false);
    // cases[3] is the file the update's swap leaves. The index depends on the order of the table,
    // so a case added above it has to be counted in here.
    for (OwnTree& top : install_top_trees("/opt/a", {cases[3].path.filename(), "notes.tmp"}, {}))
        trees.push_back(std::move(top));
    for (OwnTree& data_tree : data_trees(DATA)) trees.push_back(std::move(data_tree));
    const OwnTreesVerdict verdict = judge_own_trees(trees, tree.calls());
    EXPECT_FALSE(verdict.stop) << *verdict.stop;
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.stale) expected.push_back(c.path.generic_string());
    std::vector<std::string> found;
    for (const fs::path& path : verdict.stale) found.push_back(path.generic_string());
    // The order of the trees decides the order of the findings, and that is not what is tested, so
    // the two lists are compared without regard to order.
    EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(expected));

    // Found twice (the install folder's trees judged again after a move), removed once.
    std::vector<fs::path> twice = verdict.stale;
    twice.insert(twice.end(), verdict.stale.begin(), verdict.stale.end());
    // The judgement has already recorded a removal, that of the other account's memory.jsonl.tmp,
    // which must not count among the removals below.
    tree.done.clear();
    const std::vector<std::string> lines = remove_stale_temporaries(twice, tree.calls());
    // The list holds 12 paths, each of the 6 files twice. Six removals show that repeated paths
    // are dropped before the work and not tried again on a missing file.
    EXPECT_EQ(tree.done.size(), expected.size());
    for (const std::string& path : expected) EXPECT_EQ(tree.entries.count(path), 0u) << path;
    // As with the judgement's lines, one line names the first file and counts the rest: 6 removed
    // gives 5 more.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(slashed(lines[0]),
                HasSubstr(": a temporary file a write cut short left; removed (and 5 more files)"));
}

// The logs folder may normally be taken away and made anew, so the start stops here only because
// the removal fails. Going on would mean writing logs into another account's folder.
TEST(OwnTrees, WhatCannotBeTakenAwayStopsTheStart) {
    Tree tree;
    tree.removals_fail = true;
    tree.add("/data/logs", theirs(CodeEntryKind::Folder));
    const OwnTreesVerdict verdict = judge_own_trees({LOGS}, tree.calls());
    ASSERT_TRUE(verdict.stop);
    // "busy" is the error text the fake removal returns, so the refusal must pass on the cause as
    // the call gave it.
    EXPECT_THAT(*verdict.stop, HasSubstr("it could not be taken away: busy"));
}

// The two tests of a name are nested: the temporary names of a write count as remade, and so do
// the names a removal leaves, but the latter are not temporary names.
TEST(OwnTrees, NamesTheAgentMakesItself) {
    for (const char* name : {"config.yaml.tmp", "x.tmp-0123456789abcdef", "logs.removed-00ff"})
        EXPECT_TRUE(is_remade_name(name)) << name;
    // The ending has to match as a whole: "tmp" has no dot before it and "a.tmpl" goes on after
    // it, so neither counts.
    for (const char* name : {"config.yaml", "tmp", "memory.jsonl", "a.tmpl"})
        EXPECT_FALSE(is_remade_name(name)) << name;
    for (const char* name : {"config.yaml.tmp", "x.tmp-0123456789abcdef"})
        EXPECT_TRUE(is_temporary_name(name)) << name;
    // logs.removed-00ff was accepted as a remade name above. It is refused here, so what a removal
    // set aside is not taken for the remains of a write that was cut short.
    for (const char* name : {"logs.removed-00ff", "a.tmpl", "tmp"})
        EXPECT_FALSE(is_temporary_name(name)) << name;
}

}  // namespace
}  // namespace tarnwick
