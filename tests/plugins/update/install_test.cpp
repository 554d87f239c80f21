// Staging a release's executable beside the running one: whatever stands at the staged name is
// replaced as a name or left as it is, never written through.
#include "plugins/update/install.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/process_info.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// What stands at the staged path beforehand. SecondName is a hard link and Link a symbolic one:
// through either, a plain write would change the other file.
enum class AtStaged { Nothing, SecondName, Link, Folder };

TEST(StageExecutable, ReplacesTheStagedNameAndNeverWritesThroughIt) {
    const struct {
        const char* what;
        AtStaged at;
        bool staged;
    } cases[] = {
        {"nothing", AtStaged::Nothing, true},
        {"a second name of a file elsewhere", AtStaged::SecondName, true},
        {"a link to a file elsewhere", AtStaged::Link, true},
        {"a folder", AtStaged::Folder, false},
    };
    const std::string exe = "tarnwick-agent" + std::string(platform::EXE_SUFFIX);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder per case, so nothing staged earlier can affect the next.
        TempDir dir;
        const fs::path packaged = dir / "package" / exe;
        fs::create_directories(packaged.parent_path());
        write_file(packaged, "the next build");
        const fs::path theirs = dir / "theirs";
        write_file(theirs, "not the agent's");
        const fs::path install = dir / "install";
        fs::create_directories(install);
        const fs::path staged =
            install / ("tarnwick-agent.new" + std::string(platform::EXE_SUFFIX));
        switch (c.at) {
            case AtStaged::Nothing:
                break;
            case AtStaged::SecondName:
                fs::create_hard_link(theirs, staged);
                break;
            case AtStaged::Link:
                // Where the system does not let the test create a link, this case is skipped
                // rather than failed.
                if (!test::make_file_link(staged, theirs)) continue;
                break;
            case AtStaged::Folder:
                fs::create_directories(staged);
                break;
        }

        const auto result = stage_executable(packaged, staged);
        EXPECT_EQ(result.has_value(), c.staged);
        // Had staging opened the existing name and written to it, this file would now hold the new
        // build.
        EXPECT_EQ(read_file(theirs), "not the agent's");
        // In the hard link case the count was 2. Being back at 1 shows that the staged name was
        // detached from this file.
        EXPECT_EQ(fs::hard_link_count(theirs), 1u);
        if (c.staged) {
            // symlink_status does not follow links, so a link left in place would fail here even
            // if it led to a regular file.
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(staged)));
            EXPECT_EQ(read_file(staged), "the next build");
            // POSIX: the owner's to run, no one else's.
            if (platform::EXE_SUFFIX.empty()) {
                // The mode is exactly 0700, whatever the packaged file had.
                EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_all);
            }
        } else {
            // A folder makes staging fail, and it must stay as it was, with no copy dropped inside
            // it.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(staged)));
            EXPECT_TRUE(fs::is_empty(staged));
        }
        // Nothing of the copy is left beside it.
        std::set<fs::path> names;
        // Lists the whole install folder, so a temporary copy left under another name would show
        // up, after a failure too.
        for (const auto& entry : fs::directory_iterator(install)) names.insert(entry.path());
        EXPECT_EQ(names, std::set<fs::path>{staged});
    }
}

}  // namespace
}  // namespace tarnwick::update
