// The rule for code where it is pure: the decision on one entry at its place, what Windows
// owners, access lists and reparse data make of an entry (a drive's root that lets others add,
// the system's folders, junctions and symbolic links), and the walk from the root through
// links and trees over entries a table gives, with ".." taken as each platform takes it.
#include "platform/code_rule.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/folder_rule.h"
#include "support/windows_accounts.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

using namespace test::windows;

// The fixed true makes every entry an allowing one. An inherit_only grant is meant to count for
// what is later made inside a folder and not for the folder itself, which is why MODIFY passes on
// the drive's root below when it is passed on, yet is refused where it applies directly.
AccessGrant allow(const std::wstring& account, std::uint32_t rights, bool inherit_only = false) {
    return {account, true, rights, inherit_only};
}

// Reparse data as the system returns it: tag, data length, a reserved word, the substitute and
// print names' offsets and lengths, a symbolic link's flags, then the names (UTF-16).
std::vector<unsigned char> reparse(std::uint32_t tag, const std::wstring& substitute,
                                   std::uint32_t flags = 0) {
    std::vector<unsigned char> data;
    // Appends the low bytes of a value, lowest first, whatever the host's byte order:
    // put(0x8000001B, 4) gives 1B 00 00 80.
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            data.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    // Lengths count bytes at two per character. The size of wchar_t is left out on purpose, since
    // it is four bytes on some platforms while the loop below still writes two for each character.
    const auto name_bytes = static_cast<std::uint32_t>(substitute.size() * 2);
    put(tag, 4);
    put(0, 2);  // set below
    put(0, 2);
    put(0, 2);
    put(name_bytes, 2);
    // The print name is left empty: it starts where the substitute name ends and has length 0, so
    // the buffer holds one name and a reader has to take the substitute.
    put(name_bytes, 2);
    put(0, 2);
    // These four bytes move the names from byte 16 to byte 20, so a parser has to look at the tag
    // before it works out where a name starts.
    if (tag == REPARSE_TAG_SYMBOLIC_LINK) put(flags, 4);
    for (wchar_t c : substitute) put(static_cast<std::uint32_t>(c), 2);
    // The stored length leaves out the first eight bytes (tag, length and reserved word). For the
    // name "x" under a tag without flags the buffer is 18 bytes, so 10 is stored. It can be filled
    // in only once the names are written.
    const auto length = static_cast<std::uint16_t>(data.size() - 8);
    data[4] = static_cast<unsigned char>(length);
    data[5] = static_cast<unsigned char>(length >> 8);
    return data;
}

TEST(CodeRule, AnEntryAtItsPlace) {
    // The two optional texts are the reasons given when others may change the entry or add to it;
    // empty means they may not. The rule hands the text back unchanged, so short words like "adds"
    // show which of the two decided.
    const auto entry = [](CodeEntryKind kind, bool trusted, std::optional<std::string> change,
                          std::optional<std::string> add) {
        return CodeEntry{kind, trusted, std::move(change), std::move(add), {}, {}};
    };
    const auto folder = CodeEntryKind::Folder;
    const auto file = CodeEntryKind::File;
    // The same entry can pass in one place and fail in another. A folder others may add to is
    // accepted on the way, because adding a name does not replace the next one on the path, but
    // refused as a place to look things up, where a new name could be picked up.
    const struct {
        const char* name;
        CodeEntry entry;
        CodePlace place;
        std::optional<std::string> why;
    } cases[] = {
        {"a closed folder on the way", entry(folder, true, {}, {}), CodePlace::Way, {}},
        {"a folder others may add to, on the way",
         entry(folder, true, {}, "adds"),
         CodePlace::Way,
         {}},
        {"a folder others may add to, looked up in", entry(folder, true, {}, "adds"),
         CodePlace::Folder, "adds"},
        {"a folder others may change, on the way", entry(folder, true, "changes", {}),
         CodePlace::Way, "changes"},
        {"another account's folder", entry(folder, false, {}, {}), CodePlace::Way,
         "the folder belongs to another account"},
        {"a closed file", entry(file, true, {}, {}), CodePlace::File, {}},
        {"a file others may change", entry(file, true, "writes", {}), CodePlace::File, "writes"},
        {"another account's file", entry(file, false, {}, {}), CodePlace::File,
         "the file belongs to another account"},
        {"a file on the way", entry(file, true, {}, {}), CodePlace::Way, "not a folder"},
        {"a folder run as a file", entry(folder, true, {}, {}), CodePlace::File, "not a file"},
        {"another account's link", entry(CodeEntryKind::Link, false, {}, {}), CodePlace::Link,
         "the link belongs to another account"},
        {"a device", entry(CodeEntryKind::Other, true, {}, {}), CodePlace::File, "not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means the entry is accepted, so this one comparison covers both the
        // verdict and the exact wording.
        EXPECT_EQ(code_entry_refusal(c.entry, c.place), c.why);
    }
}

TEST(CodeRule, WindowsEntries) {
    // Only the agent is passed in, yet rows owned by SYSTEM and TRUSTED_INSTALLER are expected to
    // pass, so the function has to add the system's own accounts itself.
    const auto trusted = trusted_folder_owners({AGENT});
    // This list grants nothing to outsiders. A refusal in the rows below therefore comes from the
    // owner, the place, the kind of entry or a grant added through with().
    const std::vector<AccessGrant> closed{allow(SYSTEM, FULL), allow(ADMINISTRATORS, FULL),
                                          allow(AGENT, FULL)};
    const auto with = [&](std::vector<AccessGrant> extra) {
        auto list = closed;
        list.insert(list.end(), extra.begin(), extra.end());
        return list;
    };
    const auto folder = [](std::wstring owner, std::vector<AccessGrant> access) {
        return WindowsEntry{true, false, {}, std::move(owner), std::move(access)};
    };
    const auto file = [](std::wstring owner, std::vector<AccessGrant> access) {
        return WindowsEntry{false, false, {}, std::move(owner), std::move(access)};
    };
    const auto link = [](std::vector<unsigned char> data, std::wstring owner,
                         std::vector<AccessGrant> access) {
        // Both flags are set, as for a junction, which is a directory and a reparse point at once.
        // Whether it counts as a link is then up to the tag in the data: the row with tag
        // 0x8000001B ends as "not a file".
        return WindowsEntry{true, true, std::move(data), std::move(owner), std::move(access)};
    };
    const std::string adds = "other accounts may add to the folder";
    // Expected for any right beyond adding. WRITE_DAC belongs here because an account that may
    // rewrite the access list can grant itself the rest.
    const std::string takes = "other accounts may delete or rename what the folder holds";
    // On Windows the right to add a subfolder and the right to append to a file are the same bit,
    // so ADD_FOLDER is harmless on a folder that is merely passed through but means a changed
    // program when it is granted on a file.
    const struct {
        const char* name;
        // An entry with no access list differs from one with an empty list: Windows gives everyone
        // full access when there is none, so std::nullopt has to be refused even though the agent
        // owns the folder.
        WindowsEntry entry;
        CodePlace place;
        std::optional<std::string> why;
    } cases[] = {
        {"a drive's root: users may add folders, and modify what they make",
         folder(SYSTEM, with({allow(USERS, READ_EXECUTE), allow(AUTHENTICATED_USERS, ADD_FOLDER),
                              allow(AUTHENTICATED_USERS, MODIFY, true)})),
         CodePlace::Way,
         {}},
        {"a drive's root, where a missing entry could be made",
         folder(SYSTEM, with({allow(AUTHENTICATED_USERS, ADD_FOLDER)})), CodePlace::Folder, adds},
        {"the program-data folder: users may add and write attributes",
         folder(SYSTEM,
                with({allow(USERS, ADD_FILE | ADD_FOLDER | WRITE_ATTRIBUTES | WRITE_EXTENDED)})),
         CodePlace::Way,
         {}},
        {"the system's program folder",
         folder(TRUSTED_INSTALLER, with({allow(USERS, READ_EXECUTE)})),
         CodePlace::Folder,
         {}},
        {"a folder authenticated users may modify, as one made under C:\\ gets",
         folder(ADMINISTRATORS, with({allow(AUTHENTICATED_USERS, MODIFY)})), CodePlace::Way, takes},
        {"another account may change the folder's list",
         folder(AGENT, with({allow(OTHER, WRITE_DAC)})), CodePlace::Way, takes},
        {"no access list at all", WindowsEntry{true, false, {}, AGENT, std::nullopt},
         CodePlace::Way, takes},
        {"another account's folder", folder(OTHER, closed), CodePlace::Way,
         "the folder belongs to another account"},
        {"CREATOR OWNER full control, passed on",
         folder(SYSTEM, with({allow(CREATOR_OWNER, GENERIC_ALL)})),
         CodePlace::Folder,
         {}},
        {"a program users may read",
         file(TRUSTED_INSTALLER, with({allow(USERS, READ_EXECUTE)})),
         CodePlace::File,
         {}},
        {"a program users may append to", file(AGENT, with({allow(USERS, ADD_FOLDER)})),
         CodePlace::File, "other accounts may change the file"},
        {"a program of another account's", file(OTHER, closed), CodePlace::File,
         "the file belongs to another account"},
        {"a junction of the agent's",
         link(reparse(REPARSE_TAG_JUNCTION, L"\\??\\D:\\node"), AGENT, closed),
         CodePlace::Link,
         {}},
        {"a symbolic link others may rewrite",
         link(reparse(REPARSE_TAG_SYMBOLIC_LINK, L"\\??\\D:\\node"), AGENT,
              with({allow(USERS, MODIFY)})),
         CodePlace::Link, "other accounts may change the link"},
        {"a reparse point that is no link", link(reparse(0x8000001B, L"x"), AGENT, closed),
         CodePlace::File, "not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs through both steps: the Windows data is first turned into a plain entry,
        // then judged at its place. A wrong result may come from either.
        EXPECT_EQ(code_entry_refusal(windows_code_entry(c.entry, trusted), c.place), c.why);
    }
    const CodeEntry junction = windows_code_entry(
        link(reparse(REPARSE_TAG_JUNCTION, L"\\??\\D:\\node"), AGENT, closed), trusted);
    EXPECT_EQ(junction.kind, CodeEntryKind::Link);
    EXPECT_EQ(junction.link_target, fs::path(L"D:\\node"));
}

TEST(CodeRule, WhereAReparsePointLeads) {
    const struct {
        const char* name;
        std::vector<unsigned char> data;
        std::optional<std::wstring> target;
    } cases[] = {
        {"a junction", reparse(REPARSE_TAG_JUNCTION, L"\\??\\C:\\Tools\\node"), L"C:\\Tools\\node"},
        {"an absolute symbolic link", reparse(REPARSE_TAG_SYMBOLIC_LINK, L"\\??\\D:\\n\\node.exe"),
         L"D:\\n\\node.exe"},
        {"a relative symbolic link", reparse(REPARSE_TAG_SYMBOLIC_LINK, L"..\\node.exe", 1),
         L"..\\node.exe"},
        {"a symbolic link to a share", reparse(REPARSE_TAG_SYMBOLIC_LINK, L"\\??\\UNC\\host\\s\\x"),
         L"\\\\host\\s\\x"},
        {"a volume's GUID path",
         reparse(REPARSE_TAG_JUNCTION, L"\\??\\Volume{12345678-1234-1234-1234-123456789012}\\"),
         std::nullopt},
        {"another kind of reparse point", reparse(0x80000017, L"\\??\\C:\\x"), std::nullopt},
        {"data cut short",
         [] {
             auto data = reparse(REPARSE_TAG_JUNCTION, L"\\??\\C:\\Tools");
             // Cuts off the last two characters while the lengths in the header still promise the
             // whole name. A parser that trusted the bytes present would answer C:\Too, a
             // different and plausible path.
             data.resize(data.size() - 4);
             return data;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reparse_link_target(c.data), c.target);
    }
}

// Entries a table gives: every folder on the way made as a closed one of the agent's.
class TableReader final : public CodeEntryReader {
  public:
    explicit TableReader(bool dot_dot_by_text) : by_text_(dot_dot_by_text) {}

    // Calling this again for the same path replaces the entry, which is how a test turns a folder
    // made on the way into one that is open or owned by someone else.
    void folder(const fs::path& path, CodeEntry entry = closed(CodeEntryKind::Folder)) {
        put(path, std::move(entry));
    }
    void file(const fs::path& path, CodeEntry entry = closed(CodeEntryKind::File)) {
        put(path, std::move(entry));
    }
    void link(const fs::path& path, const fs::path& target) {
        CodeEntry entry = closed(CodeEntryKind::Link);
        entry.link_target = target;
        put(path, std::move(entry));
    }

    static CodeEntry closed(CodeEntryKind kind) { return CodeEntry{kind, true, {}, {}, {}, {}}; }

    Result<CodeEntry> read(const fs::path& path) override {
        // Failed lookups count too, so reads() is the number of times the checker asked, not the
        // number of entries found.
        ++reads_;
        const auto found = entries_.find(path);
        // The kind matters: the walk has to tell an entry that is absent, and is judged by who
        // could create it, from one that could not be read.
        if (found == entries_.end()) return fail("not there", ErrorKind::NotFound);
        return found->second;
    }
    Result<std::vector<fs::path>> list(const fs::path& folder) override {
        // Gives bare names, not full paths. A path with no children, a file included, gives an
        // empty list and no error.
        return children_[folder];
    }
    bool dot_dot_by_text() const override { return by_text_; }

    int reads() const { return reads_; }

  private:
    void put(const fs::path& path, CodeEntry entry) {
        // Missing parents are made first, by way of folder() and back into put(), until the root,
        // which has no relative part, ends the recursion. Parents already in the table keep their
        // entry.
        if (path.has_relative_path() && !entries_.contains(path.parent_path()))
            folder(path.parent_path());
        if (path.has_relative_path()) {
            auto& names = children_[path.parent_path()];
            // Has to run before the entry is stored below; otherwise the path would already be
            // found and its name would never be listed. It also keeps a replaced entry from being
            // listed twice.
            if (!entries_.contains(path)) names.push_back(path.filename());
        }
        entries_[path] = std::move(entry);
    }

    bool by_text_;
    std::map<fs::path, CodeEntry> entries_;
    std::map<fs::path, std::vector<fs::path>> children_;
    int reads_ = 0;
};

// The filesystem's root as this platform writes it.
fs::path root() {
    // Only where drive letters are understood does "C:\" have a root name; on POSIX it is an
    // ordinary file name.
    return fs::path("C:\\").has_root_name() ? fs::path("C:\\") : fs::path("/");
}

// Turns the result round so that tests can compare it directly: nothing when the code may run,
// otherwise the error's text, which reads as the path, a colon and the reason.
std::optional<std::string> refusal(CodeEntryReader& reader, const CodeToRun& code,
                                   CodeTreeLimits limits = {}) {
    auto checked = check_code_with(reader, code, limits);
    if (checked) return std::nullopt;
    return checked.error().text();
}

TEST(CodeRule, TheWalkThroughLinksAndTrees) {
    const fs::path top = root() / "agent";
    const fs::path pw = top / "components" / "playwright";
    const auto other_folder = [] {
        CodeEntry entry = TableReader::closed(CodeEntryKind::Folder);
        entry.trusted_owner = false;
        return entry;
    };
    const auto open_to_adding = [] {
        CodeEntry entry = TableReader::closed(CodeEntryKind::Folder);
        entry.others_add = "others may add";
        return entry;
    };
    // The reader states how ".." is taken, so both behaviours are tested on every platform.
    for (const bool by_text : {false, true}) {
        SCOPED_TRACE(by_text ? "\"..\" by the text" : "\"..\" from where a link led");
        TableReader reader(by_text);
        reader.folder(root(), open_to_adding());
        reader.file(pw / "node_modules" / "a" / "index.js");
        reader.link(pw / "node", root() / "tools" / "node");
        reader.file(root() / "tools" / "node");
        // The link leaves the agent's folder for tools/node, passing the root, which is open to
        // adding. That is accepted because each step there already exists.
        EXPECT_EQ(refusal(reader, {{pw / "node"}, {}, {pw}}), std::nullopt);

        // The root lets others add: fine on the way, not where a missing entry would be made.
        EXPECT_EQ(refusal(reader, {{root() / "missing.js"}, {}, {}}),
                  root().string() + ": others may add");
        // A link in the tree leads where another account owns a folder on the way.
        reader.folder(root() / "theirs", other_folder());
        // The link's target is itself closed, so the refusal can come only from "theirs" above it.
        // Checking just the final target would miss this.
        reader.folder(root() / "theirs" / "core");
        reader.link(pw / "node_modules" / "core", root() / "theirs" / "core");
        EXPECT_EQ(refusal(reader, {{}, {}, {pw}}),
                  (root() / "theirs").string() + ": the folder belongs to another account");

        // up/../x.js: from where the link leads (tools/x.js, another account's) on POSIX; by
        // the text (agent/x.js) on Windows.
        TableReader dots(by_text);
        dots.link(top / "up", root() / "tools" / "deep");
        dots.folder(root() / "tools" / "deep");
        CodeEntry theirs = TableReader::closed(CodeEntryKind::File);
        theirs.trusted_owner = false;
        dots.file(root() / "tools" / "x.js", theirs);
        // An x.js exists in both places, so taking ".." the wrong way gives the opposite verdict
        // and not merely a missing file.
        dots.file(top / "x.js");
        const auto through = refusal(dots, {{top / "up" / ".." / "x.js"}, {}, {}});
        if (by_text)
            EXPECT_EQ(through, std::nullopt);
        else
            EXPECT_EQ(through, (root() / "tools" / "x.js").string() +
                                   ": the file belongs to another account");
    }

    // The ways shared by many entries are read once within one check, not once for each.
    TableReader reader(false);
    for (int i = 0; i < 50; ++i) reader.file(pw / "node_modules" / ("m" + std::to_string(i)));
    const fs::path files[] = {pw / "node_modules" / "m1", pw / "node_modules" / "m2"};
    // An assertion, because a walk that was refused may stop early, and its low count would prove
    // nothing.
    ASSERT_EQ(refusal(reader, {{files[0], files[1]}, {top}, {pw}}), std::nullopt);
    // The tree has 55 entries: 50 files and the five folders from the root down to node_modules.
    // Reading those five again for each file would take about 300 reads. The margin allows a few
    // repeats.
    EXPECT_LE(reader.reads(), 60);
}

}  // namespace
}  // namespace tarnwick::platform
