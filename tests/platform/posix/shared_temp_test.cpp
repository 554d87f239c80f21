// The helpers' stand-in folder in a temporary folder that other accounts share: whatever the
// account "nobody" makes there first (a folder, a link or a file at the name older builds
// used, and a crowd of guesses at fresh names), the owner's helpers get a private folder of
// their own; and a temporary folder others may write that is not sticky is not used at all.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "doors/helper_temp.h"
#include "platform/temp_folder.h"
#include "remote/tunnel_cloudflared.h"
#include "support/env.h"
#include "support/other_account.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A temporary folder short enough for a stand-in in it (made with mkdtemp in /tmp), given as
// TMPDIR while it lives; with `mode`.
class ShortTemp {
  public:
    explicit ShortTemp(mode_t mode) {
        char name[] = "/tmp/tw-XXXXXX";
        if (::mkdtemp(name)) path_ = name;
        ::chmod(path_.c_str(), mode);
        if (const char* before = std::getenv("TMPDIR")) before_ = before;
        test::set_env("TMPDIR", path_.string());
    }
    ~ShortTemp() {
        if (before_)
            test::set_env("TMPDIR", *before_);
        else
            test::unset_env("TMPDIR");
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    std::optional<std::string> before_;
};

// Runs `body` with the path it is given as the account nobody; whether it ran to its end.
bool as_nobody(const std::function<bool()>& body) {
    return test::output_as(test::NOBODY_UID, std::chrono::seconds(20), [&](int out) {
               if (body()) test::other_account_detail::put(out, "+", 1);
           }) == "+";
}

// The name older builds gave the stand-in of `folder` in `temp`.
fs::path old_stand_in(const fs::path& temp, const fs::path& folder) {
    return temp / ("tarnwick-helpers-" + sha256_hex(folder.string()).substr(0, 16));
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

TEST(HelperStandIn, NamesAnotherAccountTookFirstChangeNothingForTheOwner) {
    ASSERT_EQ(::geteuid(), 0u) << "acting as another account needs root";
    struct Case {
        const char* name;
        // As nobody: takes the old name `taken`; false when that failed.
        std::function<bool(const fs::path& taken, const fs::path& elsewhere)> take;
    };
    const Case cases[] = {
        {"a folder",
         [](const fs::path& taken, const fs::path&) { return ::mkdir(taken.c_str(), 0777) == 0; }},
        {"a link to a folder of its own",
         [](const fs::path& taken, const fs::path& elsewhere) {
             return ::mkdir(elsewhere.c_str(), 0777) == 0 &&
                    ::symlink(elsewhere.c_str(), taken.c_str()) == 0;
         }},
        {"a file",
         [](const fs::path& taken, const fs::path&) {
             const int fd = ::open(taken.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
             return fd >= 0 && ::close(fd) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ShortTemp temp(01777);
        const fs::path deep = dir / std::string(80, 'd') / "helper-tmp";
        const fs::path taken = old_stand_in(temp.path(), deep);
        const fs::path elsewhere = temp.path() / "elsewhere";
        // Guesses at fresh names besides.
        std::vector<std::string> guesses;
        for (int i = 0; i < 300; ++i)
            guesses.push_back(
                (temp.path() / fmt::format("tarnwick-helpers-{:016x}", i * 7919)).string());
        // Only system calls in the child: the paths are made before it starts.
        ASSERT_TRUE(as_nobody([&] {
            if (!c.take(taken, elsewhere)) return false;
            for (const auto& guess : guesses)
                if (::mkdir(guess.c_str(), 0777) != 0) return false;
            return true;
        }));

        const fs::path used = usable_helper_temp(deep);
        EXPECT_NE(used, taken);
        EXPECT_EQ(used.parent_path(), temp.path());
        EXPECT_LE(used.native().size(), HELPER_TEMP_SOCKET_FOLDER_MAX);
        EXPECT_EQ(owner_of(used), 0u);
        EXPECT_EQ(mode_of(used), 0700u);
        platform::SpawnOptions options;
        auto made = make_helper_child_private(options, deep);
        EXPECT_TRUE(made) << made.error().text();
        EXPECT_EQ(owner_of(taken), test::NOBODY_UID) << "what nobody made is left as it is";
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere));
    }
}

TEST(HelperStandIn, ATemporaryFolderOthersMayWriteThatIsNotStickyIsNotUsed) {
    test::TempDir dir;
    ShortTemp temp(0777);
    const fs::path deep = dir / std::string(80, 'd') / "helper-tmp";
    const fs::path used = usable_helper_temp(deep);
    EXPECT_EQ(used.parent_path(), platform::system_temp_folder());
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(mode_of(used), 0700u);
    std::error_code ignored;
    fs::remove_all(used, ignored);
}

}  // namespace
}  // namespace tarnwick
