// Users' files on POSIX against the file tools, the upload's read and the transfer: FIFOs,
// sockets, device nodes and kernel pseudo files are reported for what they are, refused at
// once and left as they are; a link loop is refused; a replacement keeps the replaced file's
// owner, group, mode and hard links, and a failed one keeps its content.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "files/transfer.h"
#include "platform/file.h"
#include "platform/unique_fd.h"
#include "plugins/system/files.h"
#include "plugins/system/upload.h"
#include "support/node_stat.h"
#include "support/temp_dir.h"

namespace tarnwick::system_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

/// Someone else, who owns the files the agent replaces for them.
constexpr uid_t OTHER_UID = 12345;
constexpr gid_t OTHER_GID = 12345;
/// Bound of one call that must not wait; generous, for a loaded machine.
constexpr auto CALL_BOUND = 20s;

// Refusals are expected to come as a delivered answer with "ok" false, so an outcome without a
// value is a failure even where a test wants a refusal. The failure is not fatal: the caller goes
// on with a null json.
json value(const ToolOutcome& outcome) {
    EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
    return outcome.value_or(json());
}

// The answer must hold "ok", as reading a const json by key cannot add a missing one. A missing
// "error" gives an empty string, which then fails the caller's comparison of the text.
std::string error_of(const json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer;
    return answer.value("error", "");
}

// Reads one level only and drops the folder part. A set makes the comparison independent of the
// order in which the system lists entries, and any extra name, such as a staged file, makes it
// unequal.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

/// A folder holding one of each kind of thing that only looks like a file.
class SpecialFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkfifo(fifo().c_str(), 0666), 0) << std::strerror(errno);
        // Binding alone makes the socket's node in the folder; nothing listens on it or connects
        // to it.
        socket_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so the path stays
        // terminated. A path longer than that would be cut and bind the node under another name,
        // so the temporary folder's path has to be short.
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        // Making a symbolic link does not look at its target, so the first link can name one that
        // does not exist yet. Once the second points back, following either fails with ELOOP.
        fs::create_symlink(dir_ / "loop-b", loop());
        fs::create_symlink(loop(), dir_ / "loop-b");
        fs::create_symlink(fifo(), fifo_link());
        // Making device nodes needs root. Other runs leave these nodes out, and each later use of
        // them asks for the same user id.
        if (::geteuid() == 0) {
            // The null device's numbers, in a node of our own; and a block device node that is
            // never opened.
            ASSERT_EQ(::mknod(char_device().c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
                << std::strerror(errno);
            // The umask trims the mode given to mknod, for example 0666 to 0644 under 022. It is
            // set again here because expect_nodes_kept compares it exactly.
            ASSERT_EQ(::chmod(char_device().c_str(), 0666), 0);
            ASSERT_EQ(::mknod(block_device().c_str(), S_IFBLK | 0600, ::makedev(7, 200)), 0)
                << std::strerror(errno);
        }
    }

    fs::path fifo() const { return dir_ / "stuck"; }
    fs::path fifo_link() const { return dir_ / "link-to-stuck"; }
    fs::path socket_path() const { return dir_ / "sock"; }
    fs::path loop() const { return dir_ / "loop-a"; }
    fs::path char_device() const { return dir_ / "nulldev"; }
    fs::path block_device() const { return dir_ / "blockdev"; }

    /// The nodes every test refuses, with what they are called in errors.
    std::vector<std::pair<fs::path, std::string>> refused_nodes() const {
        // The link is listed under its target's kind, since the calls follow it and their errors
        // describe what was reached. The block device is not in this list, so no test tries to
        // open it.
        std::vector<std::pair<fs::path, std::string>> nodes = {
            {fifo(), "a FIFO (named pipe)"},
            {fifo_link(), "a FIFO (named pipe)"},
            {socket_path(), "a socket"},
        };
        if (::geteuid() == 0) nodes.push_back({char_device(), "a character device"});
        return nodes;
    }

    /// Runs `call`, which must not wait for a peer; should it wait, the FIFO gets its other
    /// end so that the call ends, and the test fails.
    template <class F>
    auto bounded(F call) {
        // The async policy forces a thread of its own. A deferred call would not start until
        // get(), and the timed wait could never report it ready.
        auto running = std::async(std::launch::async, std::move(call));
        if (running.wait_for(CALL_BOUND) != std::future_status::ready) {
            ADD_FAILURE() << "the call waited for the FIFO's other end";
            // On Linux, opening a FIFO for both reading and writing needs no peer, and it supplies
            // whichever end a blocked open waits for. Just returning would not help, because the
            // future of std::async waits for its thread when destroyed.
            platform::unique_fd other_end(::open(fifo().c_str(), O_RDWR | O_NONBLOCK));
            return running.get();
        }
        return running.get();
    }

    /// Every node is still what it was.
    void expect_nodes_kept() const {
        // The nodes are read without following links, so a link that was replaced by a regular
        // file shows up here even if its target is untouched.
        EXPECT_TRUE(S_ISFIFO(test::lstat_of(fifo()).st_mode));
        EXPECT_TRUE(S_ISLNK(test::lstat_of(fifo_link()).st_mode));
        EXPECT_TRUE(S_ISSOCK(test::lstat_of(socket_path()).st_mode));
        EXPECT_TRUE(S_ISLNK(test::lstat_of(loop()).st_mode));
        if (::geteuid() == 0) {
            const struct stat device = test::lstat_of(char_device());
            EXPECT_TRUE(S_ISCHR(device.st_mode));
            // The type alone would not notice a node made anew for another device, so its numbers
            // are compared with those given in SetUp.
            EXPECT_EQ(device.st_rdev, ::makedev(1, 3));
            EXPECT_EQ(device.st_mode & 07777, 0666u);
        }
    }

    TempDir dir_;
    // Declared after dir_, so it is destroyed first and the socket is closed before the folder
    // object goes.
    platform::unique_fd socket_;
};

TEST_F(SpecialFiles, StatAndListingReportWhatAPathReallyIs) {
    write_file(dir_ / "plain", "x");
    // The /proc entries have the mode of regular files, so "special" cannot come from the file
    // type bits alone. /dev/null gives runs without root a character device too.
    std::vector<std::pair<fs::path, std::string>> cases = {
        {dir_ / "plain", "file"},
        {dir_.path(), "dir"},
        {fifo(), "fifo"},
        {fifo_link(), "fifo"},
        {socket_path(), "socket"},
        {"/dev/null", "char_device"},
        {"/proc/self/mem", "special"},
        {"/proc/self/status", "special"},
    };
    if (::geteuid() == 0) {
        cases.push_back({char_device(), "char_device"});
        cases.push_back({block_device(), "block_device"});
    }
    for (const auto& [path, kind] : cases) {
        const json answer = value(file_stat({{"path", path.string()}}));
        EXPECT_EQ(answer["kind"], kind) << path << answer;
    }
    // Stat follows links, so a loop has no kind to report and the call must fail with the system's
    // own text.
    EXPECT_TRUE(
        error_of(value(file_stat({{"path", loop().string()}})))
            .starts_with("stat " + loop().string() + ": Too many levels of symbolic links"));

    std::map<std::string, std::string> listed;
    const json listing = value(file_list({{"path", dir_.path().string()}}));
    // The listing describes each entry itself: link-to-stuck is "symlink" here but "fifo" to
    // file_stat above. A name missing from the listing reads as an empty string from the map and
    // so fails the comparison.
    for (const auto& entry : listing["entries"]) listed[entry["name"]] = entry["kind"];
    EXPECT_EQ(listed["stuck"], "fifo");
    EXPECT_EQ(listed["sock"], "socket");
    EXPECT_EQ(listed["link-to-stuck"], "symlink");
    EXPECT_EQ(listed["plain"], "file");
    if (::geteuid() == 0) {
        EXPECT_EQ(listed["nulldev"], "char_device");
    }
    std::map<std::string, std::string> proc;
    const json proc_listing = value(file_list({{"path", "/proc/self"}}));
    for (const auto& entry : proc_listing["entries"]) proc[entry["name"]] = entry["kind"];
    EXPECT_EQ(proc["status"], "special");
}

TEST_F(SpecialFiles, ReadsAndUploadsRefuseAtOnce) {
    auto nodes = refused_nodes();
    // Unlike the other nodes, this one opens without trouble and has a regular file's mode, so it
    // has to be told apart in another way. It is added only for the reading side.
    nodes.push_back({"/proc/self/status", "a kernel pseudo file"});
    for (const auto& [path, kind] : nodes) {
        const std::string shown = path.string();
        for (const bool raw : {false, true}) {
            // Opening a FIFO to read normally waits for a writer, so a plain open would hang here.
            // Both forms of the read must give the same refusal.
            const json read = bounded([&] {
                return value(file_read({{"path", shown}, {"raw", raw}}));
            });
            EXPECT_EQ(error_of(read), "open " + shown + ": not a regular file: " + kind);
        }
        // The upload refuses before it looks for a gateway: nothing would be sent anyway.
        const json upload = bounded([&] { return value(file_upload({{"path", shown}})); });
        EXPECT_EQ(error_of(upload), "not a file: " + kind);
        // The read below the upload is called directly as well, and is checked by its error code,
        // which does not depend on the wording.
        auto whole = bounded([&] { return platform::read_regular_file(path, UPLOAD_MAX_BYTES); });
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().code, platform::NOT_REGULAR_FILE);
    }
    // A link loop is named as one, not taken for a missing file.
    for (const fs::path& path : {loop(), dir_ / "loop-b"})
        EXPECT_EQ(error_of(value(file_upload({{"path", path.string()}}))),
                  "link loop: " + path.string());
    // This is the contrast to the loop: a path with nothing behind it gets the other message.
    EXPECT_EQ(error_of(value(file_upload({{"path", (dir_ / "missing").string()}}))),
              "file not found: " + (dir_ / "missing").string());
    expect_nodes_kept();
}

TEST_F(SpecialFiles, WritesAndTransfersRefuseAndKeepTheNode) {
    auto nodes = refused_nodes();
    // The loop has no node to describe, so its expected text is the system's error right after the
    // path, while the others get "not a regular file" and their kind.
    nodes.push_back({loop(), "Too many levels of symbolic links"});
    for (const auto& [path, kind] : nodes) {
        const std::string shown = path.string();
        const std::string expected = path == loop()
                                         ? "open " + shown + ": " + kind
                                         : "open " + shown + ": not a regular file: " + kind;
        for (const bool append : {false, true}) {
            const json written = bounded([&] {
                return value(file_write({{"path", shown}, {"text", "x"}, {"append", append}}));
            });
            // Only the beginning is compared, so the message may go on after the kind.
            EXPECT_TRUE(error_of(written).starts_with(expected)) << written;
        }
        auto transferred =
            bounded([&] { return transfer_to_file(path, memory_source("bytes"), 100); });
        ASSERT_FALSE(transferred);
        EXPECT_TRUE(transferred.error().text.starts_with(expected)) << transferred.error().text;
    }
    expect_nodes_kept();
    // Both loop links and, as root, the untouched block device belong to the expected set; a
    // missing name fails as much as an added one.
    std::set<std::string> expected_names = {"stuck", "link-to-stuck", "sock", "loop-a", "loop-b"};
    if (::geteuid() == 0) expected_names.insert({"nulldev", "blockdev"});
    EXPECT_EQ(names_in(dir_.path()), expected_names) << "nothing staged is left behind";
}

TEST(FileReplacement, KeepsOwnerGroupModeAndHardLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
    TempDir dir;
    const fs::path owned = dir / "theirs";
    const fs::path linked = dir / "linked";
    write_file(owned, "their old content");
    ASSERT_EQ(::chown(owned.c_str(), OTHER_UID, OTHER_GID), 0);
    // 0640 differs from the 0644 a new file gets under the common umask of 022, and the owner
    // differs from root, who runs the test. A replacement that kept neither would show in the
    // checks below.
    ASSERT_EQ(::chmod(owned.c_str(), 0640), 0);
    write_file(linked, "old");
    fs::create_hard_link(linked, dir / "second-name");
    // Taken before any write. Putting a new file in place by renaming would change the inode and
    // leave second-name with the old content.
    const ino_t linked_inode = test::lstat_of(linked).st_ino;

    EXPECT_EQ(value(file_write({{"path", owned.string()}, {"text", "new by tool"}}))["ok"], true);
    EXPECT_EQ(read_file(owned), "new by tool");
    struct stat st = test::lstat_of(owned);
    EXPECT_EQ(st.st_uid, OTHER_UID);
    EXPECT_EQ(st.st_gid, OTHER_GID);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The transfer is a second way to replace a file and must keep the same facts, starting from
    // what the tool left behind.
    ASSERT_TRUE(transfer_to_file(owned, memory_source("new by download"), 100));
    EXPECT_EQ(read_file(owned), "new by download");
    st = test::lstat_of(owned);
    EXPECT_EQ(st.st_uid, OTHER_UID);
    EXPECT_EQ(st.st_gid, OTHER_GID);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_EQ(value(file_write({{"path", linked.string()}, {"text", "longer new content"}}))["ok"],
              true);
    // This content is shorter than the one before it, 11 bytes after 18. Without cutting the file,
    // the second name would read "by downloadcontent".
    ASSERT_TRUE(transfer_to_file(linked, memory_source("by download"), 100));
    st = test::lstat_of(linked);
    EXPECT_EQ(st.st_ino, linked_inode);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(read_file(dir / "second-name"), "by download");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"theirs", "linked", "second-name"}));
}

TEST(FileReplacement, ANewFileGetsTheUsualModeAndAReplacedOneItsOwn) {
    TempDir dir;
    // The umask belongs to the whole process, so it is fixed only around the creating call and put
    // back before anything is checked. With 022, the usual 0666 becomes 0644.
    const mode_t old_mask = ::umask(022);
    const json created = value(file_write({{"path", (dir / "new").string()}, {"text", "x"}}));
    ::umask(old_mask);
    EXPECT_EQ(created["ok"], true);
    EXPECT_EQ(test::lstat_of(dir / "new").st_mode & 07777, 0644u);
    // The second write must find 0600 and keep it, where a file made afresh under 022 would have
    // 0644 again.
    ASSERT_EQ(::chmod((dir / "new").c_str(), 0600), 0);
    EXPECT_EQ(value(file_write({{"path", (dir / "new").string()}, {"text", "y"}}))["ok"], true);
    EXPECT_EQ(test::lstat_of(dir / "new").st_mode & 07777, 0600u);
}

// A folder that takes no new entry, root included, while its files stay writable: the
// staged file cannot be made, so the replacement fails before the target is touched.
TEST(FileReplacement, AFailedReplacementKeepsTheOldContent) {
    TempDir dir;
    const fs::path folder = dir / "locked";
    fs::create_directory(folder);
    write_file(folder / "report.txt", "old content");
    // The flags are read and set through an open descriptor, which is kept until the lock is taken
    // off again.
    platform::unique_fd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(handle);
    int flags = 0;
    // Setting flags replaces the whole set, so the current ones are read first, both to add one
    // bit to them and to restore them later. File systems without such flags skip the test.
    if (::ioctl(handle.get(), FS_IOC_GETFLAGS, &flags) != 0)
        GTEST_SKIP() << "no inode flags here: " << std::strerror(errno);
    const int unlocked = flags;
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(handle.get(), FS_IOC_SETFLAGS, &flags) != 0)
        GTEST_SKIP() << "cannot lock a folder here: " << std::strerror(errno);

    // Until the flags are restored nothing may leave the test early, since a folder left immutable
    // could not be removed. Results are therefore only collected here and checked after the
    // unlock.
    const std::string path = (folder / "report.txt").string();
    const json out = value(file_write({{"path", path}, {"text", "new content"}}));
    auto transferred = transfer_to_file(folder / "report.txt", memory_source("new"), 100);
    const auto names = names_in(folder);
    ::ioctl(handle.get(), FS_IOC_SETFLAGS, &unlocked);

    EXPECT_TRUE(error_of(out).starts_with("open " + path + ": ")) << out;
    ASSERT_FALSE(transferred);
    EXPECT_TRUE(transferred.error().text.starts_with("open " + path + ": "))
        << transferred.error().text;
    EXPECT_EQ(read_file(folder / "report.txt"), "old content");
    EXPECT_EQ(names, (std::set<std::string>{"report.txt"}));
}

}  // namespace
}  // namespace tarnwick::system_tools
