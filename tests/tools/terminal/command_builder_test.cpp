// Shell command builder: environment names, the fresh environment, Windows argument quoting,
// the PATH and PATHEXT search, the command line, the working directory and the environment
// block.
#include "tools/terminal/command_builder.h"

#include <gtest/gtest.h>

#include <set>

#include "support/env.h"

namespace tarnwick::terminal {
namespace {

using platform::EnvironmentVariable;

// Q and B of the quoting table: one double quote, one backslash.
std::string qb(std::string_view s) {
    std::string out;
    // Each capital Q and B is replaced, so the text passed in cannot contain these letters as
    // themselves: "D:BbinBtool.EXE" becomes D:\bin\tool.EXE.
    for (char c : s) out += c == 'Q' ? '"' : c == 'B' ? '\\' : c;
    return out;
}

// Quotes are added only when the argument is empty or holds white space or a quote. Backslashes
// are doubled only where they run into a quote, the closing one included: two before an inner
// quote become four plus one that escapes the quote, so five, and one at the end becomes two. The
// two inside "aBBb c" stay two, and C:\plain is left bare.
TEST(QuoteArgument, Table) {
    struct Case {
        std::string arg;
        std::string expected;
    } cases[] = {
        {"abc", "abc"},
        {"", qb("QQ")},
        {"a b", qb("Qa bQ")},
        {qb("aQb"), qb("QaBQbQ")},
        {qb("C:Bdir with spacesB"), qb("QC:Bdir with spacesBBQ")},
        {qb("aBBQb"), qb("QaBBBBBQbQ")},
        {qb("aBBb c"), qb("QaBBb cQ")},
        {qb("C:Bplain"), qb("C:Bplain")},
        {"tab\there", qb("Qtab\thereQ")},
        {"line\nfeed", qb("Qline\nfeedQ")},
        {"vertical\vtab", qb("Qvertical\vtabQ")},
    };
    for (const auto& c : cases) {
        // The function appends to the line, so text already there must stay and no separating
        // space is expected from it.
        std::string line = "prefix ";
        quote_argument(c.arg, line);
        EXPECT_EQ(line, "prefix " + c.expected) << c.arg;
    }
}

TEST(SplitPathList, Table) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_path_list("a;b"), (V{"a", "b"}));
    // Empty entries are kept: three separators give four entries, the last one empty.
    EXPECT_EQ(split_path_list("a;;b;"), (V{"a", "", "b", ""}));
    // A quoted separator does not split, and the quotes themselves are dropped from the entry.
    EXPECT_EQ(split_path_list(qb("QC:Boddy;dirQ;D:Bx")), (V{qb("C:Boddy;dir"), qb("D:Bx")}));
    EXPECT_EQ(split_path_list(qb("C:BQpartQBx")), (V{qb("C:BpartBx")}));
    // An empty list still holds one entry, the empty one.
    EXPECT_EQ(split_path_list(""), (V{""}));
}

// A file system that holds exactly `files` and records every look-up, with a judge that refuses
// the programs in `refused` and records what it judged.
struct FakeFiles {
    // Matched by exact spelling, unlike a Windows file system, so the case of an extension taken
    // from PATHEXT shows in the result.
    std::set<std::string> files;
    std::vector<std::string> asked;
    // The default lets a test that needs no refusals leave this out when it fills the struct with
    // braces.
    std::set<std::string> refused = {};
    std::vector<std::string> judged = {};
    PathExists exists() {
        // The function holds a pointer to this object and writes to its list, so the object must
        // stay in place for as long as the function is used.
        return [this](const std::string& p) {
            asked.push_back(p);
            return files.contains(p);
        };
    }
    platform::ProgramJudge judge() {
        return [this](const std::string& p) -> Result<void> {
            judged.push_back(p);
            // The refusal starts with the path, and the search puts this text unchanged into its
            // final error.
            if (refused.contains(p)) return fail(p + ": owner 65534");
            return {};
        };
    }
};

TEST(SearchProgram, FindsProgramThroughPathAndPathext) {
    const std::string ps = qb("C:BProgram FilesBPowerShellB7");
    // The file sits only in the second directory, so the search has to exhaust the first before it
    // succeeds.
    FakeFiles fs{{ps + qb("Bpwsh.EXE")}, {}};
    auto r = search_program("pwsh", qb("C:BWindows;") + ps, ".COM;.EXE", fs.exists(), fs.judge());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ps + qb("Bpwsh.EXE"));
    // The order of look-ups is part of the contract: in one directory first the name as given,
    // then one try for each PATHEXT entry in list order, and only then the next directory. Two
    // directories with three tries each make six look-ups.
    EXPECT_EQ(fs.asked, (std::vector<std::string>{qb("C:BWindowsBpwsh"), qb("C:BWindowsBpwsh.COM"),
                                                  qb("C:BWindowsBpwsh.EXE"), ps + qb("Bpwsh"),
                                                  ps + qb("Bpwsh.COM"), ps + qb("Bpwsh.EXE")}));
}

TEST(SearchProgram, ExtensionOfTheProgramIsReplaced) {
    FakeFiles fs{{qb("D:BbinBtool.EXE")}, {}};
    auto r = search_program("tool.old", qb("D:Bbin"), ".COM;.EXE", fs.exists(), fs.judge());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, qb("D:BbinBtool.EXE"));
    // The name as given comes first. After that ".old" is swapped for each extension instead of
    // being kept, so tool.old.EXE is never tried.
    EXPECT_EQ(fs.asked, (std::vector<std::string>{qb("D:BbinBtool.old"), qb("D:BbinBtool.COM"),
                                                  qb("D:BbinBtool.EXE")}));
}

TEST(SearchProgram, Table) {
    struct Case {
        const char* name;
        std::string program;
        // No value means that PATH is not set at all. An absolute program still comes back
        // unchanged in that case.
        std::optional<std::string> path;
        // No value makes the search use .EXE alone.
        std::optional<std::string> pathext;
        std::set<std::string> files;
        std::string expected;
    } cases[] = {
        {"exact name before extensions",
         "tool",
         qb("C:Ba"),
         ".EXE",
         {qb("C:BaBtool"), qb("C:BaBtool.EXE")},
         qb("C:BaBtool")},
        {"PATHEXT defaults to .EXE",
         "tool",
         qb("C:Ba"),
         std::nullopt,
         {qb("C:BaBtool.EXE")},
         qb("C:BaBtool.EXE")},
        {"first directory wins",
         "tool",
         qb("C:Ba;C:Bb"),
         ".EXE",
         {qb("C:BbBtool.EXE"), qb("C:BaBtool.EXE")},
         qb("C:BaBtool.EXE")},
        {"quoted directory with ;",
         "tool",
         qb("QC:Boddy;dirQ"),
         ".EXE",
         {qb("C:Boddy;dirBtool.EXE")},
         qb("C:Boddy;dirBtool.EXE")},
        {"directory ending in backslash",
         "tool",
         qb("C:BaB"),
         ".EXE",
         {qb("C:BaBtool.EXE")},
         qb("C:BaBtool.EXE")},
        {"empty PATHEXT entries skipped",
         "tool",
         qb("C:Ba"),
         ";.EXE;",
         {qb("C:BaBtool.EXE")},
         qb("C:BaBtool.EXE")},
        {"absolute program replaces the directory",
         qb("D:BxBtool.EXE"),
         qb("C:Ba"),
         ".EXE",
         {qb("D:BxBtool.EXE")},
         qb("D:BxBtool.EXE")},
        {"absolute program not found: unchanged",
         qb("D:BxBtool.EXE"),
         qb("C:Ba"),
         ".EXE",
         {},
         qb("D:BxBtool.EXE")},
        {"absolute program without PATH: unchanged",
         qb("D:BxBtool.EXE"),
         std::nullopt,
         ".EXE",
         {},
         qb("D:BxBtool.EXE")},
    };
    for (const auto& c : cases) {
        FakeFiles fs{c.files, {}};
        // Rows with an absolute program succeed even when no file matches, because the caller has
        // named the exact program and the search leaves it as it is.
        auto r = search_program(c.program, c.path, c.pathext, fs.exists(), fs.judge());
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

// A name the search does not find is an error naming it, never the bare name: process creation
// would look that up in the agent's current folder.
TEST(SearchProgram, ANameNotFoundIsAnErrorNeverTheBareName) {
    const struct {
        const char* name;
        std::string program;
        std::optional<std::string> path;
        // The files lie outside the searched directories, such as C:\c when PATH holds C:\a and
        // C:\b, so a hit would mean that the search looked where it should not.
        std::set<std::string> files;
        std::string said;
    } cases[] = {
        {"not on PATH",
         "pwsh",
         qb("C:Ba;C:Bb"),
         {qb("C:BcBpwsh.EXE")},
         "pwsh: no such program on the search path (PATH, with the extensions of PATHEXT)"},
        {"no PATH",
         "pwsh",
         std::nullopt,
         {qb("C:Bpwsh.EXE")},
         "pwsh: no such program on the search path (PATH is not set)"},
        {"a relative path not found",
         qb("toolsBpwsh"),
         qb("C:Ba"),
         {},
         qb("toolsBpwsh") +
             ": no such program on the search path (PATH, with the extensions of PATHEXT)"},
    };
    for (const auto& c : cases) {
        FakeFiles fs{c.files, {}};
        auto r = search_program(c.program, c.path, ".EXE", fs.exists(), fs.judge());
        // Should the search succeed by mistake, the path it returned is printed with the failure.
        ASSERT_FALSE(r) << c.name << ": " << *r;
        EXPECT_EQ(r.error().text(), c.said) << c.name;
        // The kind is checked apart from the text, so callers can tell a missing program from
        // other errors without parsing the message.
        EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << c.name;
    }
}

// A candidate is judged only once it is known to exist. A refusal sends the search on to the next
// candidate, first within the same directory and then in the next one, and the refusals are
// gathered for the error in case none passes. An absolute program skips the judge.
TEST(SearchProgram, JudgedTable) {
    struct Case {
        const char* name;
        std::string program;
        std::set<std::string> files;
        std::set<std::string> refused;
        // The program taken, or the error's text.
        std::string expected;
        // Paths in the order they were judged. A path missing here although its file exists shows
        // that the search ended before it.
        std::vector<std::string> judged;
    } cases[] = {
        {"refused: the next directory's is taken",
         "pwsh",
         {qb("C:BaBpwsh.EXE"), qb("C:BbBpwsh.EXE")},
         {qb("C:BaBpwsh.EXE")},
         qb("C:BbBpwsh.EXE"),
         {qb("C:BaBpwsh.EXE"), qb("C:BbBpwsh.EXE")}},
        {"refused exact name: the same directory's extension is next",
         "pwsh",
         {qb("C:BaBpwsh"), qb("C:BaBpwsh.EXE")},
         {qb("C:BaBpwsh")},
         qb("C:BaBpwsh.EXE"),
         {qb("C:BaBpwsh"), qb("C:BaBpwsh.EXE")}},
        {"one that passes ends the search",
         "pwsh",
         {qb("C:BaBpwsh.EXE"), qb("C:BbBpwsh.EXE")},
         {qb("C:BbBpwsh.EXE")},
         qb("C:BaBpwsh.EXE"),
         {qb("C:BaBpwsh.EXE")}},
        {"every one refused: the error names each",
         "pwsh",
         {qb("C:BaBpwsh.EXE"), qb("C:BbBpwsh.EXE")},
         {qb("C:BaBpwsh.EXE"), qb("C:BbBpwsh.EXE")},
         "no pwsh on the search path may start with the agent's rights: " + qb("C:BaBpwsh.EXE") +
             ": owner 65534; " + qb("C:BbBpwsh.EXE") + ": owner 65534",
         {qb("C:BaBpwsh.EXE"), qb("C:BbBpwsh.EXE")}},
        {"nothing found: nothing judged",
         "pwsh",
         {},
         {},
         "pwsh: no such program on the search path (PATH, with the extensions of PATHEXT)",
         {}},
        {"an absolute program is the one named, not judged",
         qb("D:BxBpwsh.EXE"),
         {qb("D:BxBpwsh.EXE")},
         {qb("D:BxBpwsh.EXE")},
         qb("D:BxBpwsh.EXE"),
         {}},
    };
    for (auto& c : cases) {
        FakeFiles fs{c.files, {}, c.refused};
        auto r = search_program(c.program, qb("C:Ba;C:Bb"), ".EXE", fs.exists(), fs.judge());
        // One column covers both outcomes: a found path or the error's text is compared with the
        // same expected string.
        EXPECT_EQ(r ? *r : r.error().text(), c.expected) << c.name;
        EXPECT_EQ(fs.judged, c.judged) << c.name;
    }
}

TEST(SearchProgram, InvalidPathextEntryFails) {
    // No file exists, so the search passes the bare name and .COM and reaches the entry with bytes
    // 0xFF and 0xFE, which never occur in UTF-8.
    FakeFiles fs;
    auto r = search_program("tool", qb("C:Ba"), ".COM;\xff\xfe", fs.exists(), fs.judge());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "PATHEXT entries must be utf8");
    // An exact match is taken before the entry is ever looked at.
    FakeFiles found{{qb("C:BaBtool")}, {}};
    EXPECT_TRUE(search_program("tool", qb("C:Ba"), ".COM;\xff\xfe", found.exists(), found.judge()));
}

TEST(ResolveCommandLine, ProgramPathThenQuotedArguments) {
    const std::string ps = qb("C:BProgram FilesBPowerShellB7");
    // The empty environment keeps the machine's own PATH out, so only the variables set below
    // steer the search.
    ShellCommand cmd("pwsh", {});
    cmd.set_env("PATH", ps);
    cmd.set_env("PATHEXT", ".COM;.EXE");
    cmd.arg("-NoExit");
    cmd.arg("-Command");
    // The spaces force double quotes around this argument, while its single quotes pass through
    // unescaped.
    cmd.arg("try { . 'x' } catch {}");
    FakeFiles fs{{ps + qb("Bpwsh.EXE")}, {}};
    auto r = resolve_command_line(cmd, fs.exists(), fs.judge());
    ASSERT_TRUE(r) << r.error().text();
    // The program is the plain path, whereas the command line has it in quotes because of the
    // space in "Program Files".
    EXPECT_EQ(r->program, ps + qb("Bpwsh.EXE"));
    EXPECT_EQ(r->command_line,
              qb("Q") + ps + qb("Bpwsh.EXEQ -NoExit -Command Qtry { . 'x' } catch {}Q"));
}

TEST(ResolveCommandLine, NoArgumentsRunsComSpec) {
    FakeFiles fs{{qb("C:BWindowsBSystem32Bcmd.exe")}, {}};
    ShellCommand cmd("unused", {});
    // The list normally begins with the program's name. Emptying it leaves no program to run,
    // which is the case that falls back to the command interpreter.
    cmd.args.clear();
    // Without ComSpec, cmd.exe as the search finds it: never the bare name.
    auto unset = resolve_command_line(cmd, fs.exists(), fs.judge());
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().text(),
              "cmd.exe: no such program on the search path (PATH is not set)");
    // PATHEXT stays unset, which does not matter here because cmd.exe is found under its exact
    // name before any extension is tried.
    cmd.set_env("PATH", qb("C:BWindowsBSystem32"));
    auto plain = resolve_command_line(cmd, fs.exists(), fs.judge());
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->program, qb("C:BWindowsBSystem32Bcmd.exe"));
    EXPECT_EQ(plain->command_line, qb("C:BWindowsBSystem32Bcmd.exe"));
    // This path is not among the fake files, so the result shows that ComSpec is taken as given
    // and goes ahead of the copy on PATH.
    cmd.set_env("ComSpec", qb("C:BWindowsBcmd.exe"));
    EXPECT_EQ(resolve_command_line(cmd, fs.exists(), fs.judge())->program,
              qb("C:BWindowsBcmd.exe"));
}

TEST(ResolveCommandLine, ArgumentWithNulFails) {
    // The program can be found, so the failure below can come only from the argument.
    FakeFiles fs{{qb("C:BaBtool.EXE")}, {}};
    ShellCommand cmd("tool", {});
    cmd.set_env("PATH", qb("C:Ba"));
    // The explicit length keeps the zero byte and the "b" after it; built from the literal alone,
    // the string would end at "a". Windows reads a command line up to its first zero byte, so such
    // an argument would cut off the rest.
    cmd.arg(std::string("a\0b", 3));
    auto r = resolve_command_line(cmd, fs.exists(), fs.judge());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid encoding for command line argument \"a\\0b\"");
}

TEST(DebugForm, Table) {
    EXPECT_EQ(debug_form("plain"), "\"plain\"");
    // Backslashes and double quotes each gain a backslash, so C:\x"y is shown as "C:\\x\"y".
    EXPECT_EQ(debug_form(qb("C:BxQy")), qb("QC:BBxBQyQ"));
    EXPECT_EQ(debug_form("a\tb\r\n"), "\"a\\tb\\r\\n\"");
    // A control character without a short escape is written as its hexadecimal code in braces,
    // which keeps terminal sequences in an argument from acting when the text is printed.
    EXPECT_EQ(debug_form("\x1b[0m"), "\"\\u{1b}[0m\"");
    // Printable letters outside ASCII stay readable instead of being escaped.
    EXPECT_EQ(debug_form("grüße"), "\"grüße\"");
}

TEST(NormalizeEnvName, Table) {
    EXPECT_EQ(normalize_env_name("Path", true), "path");
    EXPECT_EQ(normalize_env_name("ÄRGER_Ω", true), "ärger_ω");
    EXPECT_EQ(normalize_env_name("ПУТЬ", true), "путь");
    // The lower case of this one letter is two code points, "i" and a combining dot above (bytes
    // CC 87), so a name can change its length and must not be lowered in place.
    EXPECT_EQ(normalize_env_name("İ", true), "i\xCC\x87");
    // A name that is not valid UTF-8 is returned whole, so even its ASCII letters keep their case.
    EXPECT_EQ(normalize_env_name("BAD\xff", true), "BAD\xff");
    // With names that are case sensitive nothing is folded.
    EXPECT_EQ(normalize_env_name("Path", false), "Path");
}

// The sources clash on purpose: PATH appears in all three with two spellings, and USERNAME differs
// between process and machine.
EnvironmentSources windows_like_sources() {
    EnvironmentSources src;
    src.process = {{"Path", "C:\\agent"}, {"USERNAME", "agent"}, {"TEMP", "C:\\tmp"}};
    src.machine = {{"PATH", "C:\\Windows"}, {"USERNAME", "SYSTEM"}, {"OS", "Windows_NT"}};
    src.user = {{"Path", "C:\\Users\\me\\bin"}, {"EDITOR", "notepad"}};
    return src;
}

TEST(FreshEnvironment, MachineThenUserOverTheAgentsOwn) {
    auto env = fresh_environment(windows_like_sources(), true, ';');
    // Eight variables go in. The three PATH entries become one and the two USERNAME entries become
    // one, which leaves five.
    EXPECT_EQ(env.size(), 5u);
    // Path of the agent and PATH of the machine are one entry; the user PATH is appended.
    EXPECT_EQ(env["path"], (EnvVar{"Path", "C:\\Windows;C:\\Users\\me\\bin"}));
    // Here the agent's own value stays although the machine has SYSTEM, while for PATH the
    // machine's value displaces the agent's C:\agent.
    EXPECT_EQ(env["username"], (EnvVar{"USERNAME", "agent"}));
    EXPECT_EQ(env["os"], (EnvVar{"OS", "Windows_NT"}));
    EXPECT_EQ(env["editor"], (EnvVar{"EDITOR", "notepad"}));
    EXPECT_EQ(env["temp"], (EnvVar{"TEMP", "C:\\tmp"}));
}

TEST(FreshEnvironment, MachinePathNamesTheEntryWithoutUserPath) {
    auto src = windows_like_sources();
    src.user.clear();
    auto env = fresh_environment(src, true, ';');
    // The entry takes its spelling from the last source that set it, here the machine's "PATH"
    // instead of the agent's "Path". The key stays in lower case either way.
    EXPECT_EQ(env["path"], (EnvVar{"PATH", "C:\\Windows"}));
}

TEST(FreshEnvironment, UserPathAloneWhenNoneBefore) {
    EnvironmentSources src;
    src.user = {{"PATH", "/home/me/bin"}};
    auto env = fresh_environment(src, false, ':');
    // With nothing to append to, no separator is put in front. A leading ":" would add an empty
    // entry, which POSIX shells read as the current folder.
    EXPECT_EQ(env["PATH"], (EnvVar{"PATH", "/home/me/bin"}));
}

TEST(FreshEnvironment, CaseSensitiveNamesStaySeparate) {
    EnvironmentSources src;
    src.process = {{"PATH", "/usr/bin"}, {"Path", "other"}};
    src.machine = {{"LANG", "C.UTF-8"}};
    src.user = {{"PATH", "/home/me/bin"}};
    auto env = fresh_environment(src, false, ':');
    // The machine has no PATH here, so the agent's value stays as the base and the user's is
    // joined on with the separator passed in.
    EXPECT_EQ(env["PATH"].value, "/usr/bin:/home/me/bin");
    EXPECT_EQ(env["Path"].value, "other");
    EXPECT_EQ(env["LANG"].value, "C.UTF-8");
}

TEST(FreshEnvironment, LaterProcessDuplicateWins) {
    EnvironmentSources src;
    src.process = {{"Temp", "first"}, {"TEMP", "second"}};
    auto env = fresh_environment(src, true, ';');
    // The later duplicate supplies both the value and the spelling of the name.
    EXPECT_EQ(env["temp"], (EnvVar{"TEMP", "second"}));
}

TEST(ShellCommand, SetAndLookUp) {
    ShellCommand cmd("bash", {});
    EXPECT_EQ(cmd.args, std::vector<std::string>{"bash"});
    EXPECT_FALSE(cmd.lookup_env("X"));
    cmd.set_env("X", "1");
    cmd.set_env("X", "2");
    EXPECT_EQ(cmd.lookup_env("X"), "2");
    // Setting a name twice replaces its entry, so the new process does not get two values for X.
    EXPECT_EQ(environment_entries(cmd), std::vector<std::string>{"X=2"});
}

TEST(ShellCommand, FreshEnvironmentByDefault) {
    // Has to be set before the command is built, since the constructor without an environment
    // argument gathers one itself. It is removed at the end so that later tests do not see it.
    test::set_env("TARNWICK_BUILDER_TEST", "seen");
    ShellCommand cmd("bash");
    EXPECT_EQ(cmd.lookup_env("TARNWICK_BUILDER_TEST"), "seen");
    test::unset_env("TARNWICK_BUILDER_TEST");
}

TEST(EnvironmentBlock, LowerCaseByteOrderWithNames) {
    EnvironmentSources src;
    src.process = {{"AB", "2"}, {"A_B", "1"}, {"Zed", "3"}};
    ShellCommand cmd("x", fresh_environment(src, true, ';'));
    // Entries are sorted by lower-case name: "_" (0x5F) comes before "b" (0x62), so A_B precedes
    // AB, while upper-case order would reverse them as "B" is 0x42. The names keep their own case.
    // The length is spelled out because of the inner zero bytes: 6 + 5 + 6 for the entries and 1
    // for the end make 18.
    EXPECT_EQ(build_environment_block(cmd), std::string("A_B=1\0AB=2\0Zed=3\0\0", 18));
    ShellCommand empty("x", {});
    // An empty environment still needs two zero bytes, not one.
    EXPECT_EQ(build_environment_block(empty), std::string("\0\0", 2));
}

TEST(WorkingDirectory, Table) {
    const std::filesystem::path home = "/home/me";
    const std::filesystem::path asked = "/srv/work";
    std::set<std::filesystem::path> dirs = {home, asked, "/agent/rel"};
    IsDirectory is_dir = [&](const std::filesystem::path& p) {
        // A relative path also counts when it exists below /agent, as it would for a process
        // running there. Joining an absolute path onto "/agent" yields that path itself, so the
        // second test adds nothing for those.
        return dirs.contains(p) || dirs.contains("/agent" / p);
    };
    struct Case {
        const char* name;
        std::optional<std::string> home_env;
        std::optional<std::string> cwd;
        // No value means that there is no folder to set. The order is the requested folder, then
        // home, then none. Each is used only if it is a directory, and a missing one is passed
        // over without an error.
        std::optional<std::filesystem::path> expected;
    } cases[] = {
        {"home folder", home.string(), std::nullopt, home},
        {"requested folder wins", home.string(), asked.string(), asked},
        {"missing requested folder", home.string(), "/nope", home},
        {"missing home", "/nope", std::nullopt, std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"relative joined onto the current folder", std::nullopt, "rel",
         std::filesystem::path("/agent/rel")},
    };
    for (const auto& c : cases) {
        ShellCommand cmd("bash", {});
        if (c.home_env) cmd.set_env(platform::HOME_DIR_ENV, *c.home_env);
        // Set straight from the row, so without a value the home folder is the only candidate.
        cmd.cwd = c.cwd;
        EXPECT_EQ(working_directory(cmd, "/agent", is_dir), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::terminal
