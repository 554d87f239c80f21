// Users' files on Windows: device and pipe names are recognised by their spelling, reported
// for what they are and refused unopened by the file tools; a named pipe with a waiting
// server is never connected to.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/file_kind.h"
#include "platform/win32/win32_support.h"
#include "plugins/system/files.h"
#include "plugins/system/upload.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::EntryKind;

// Goes through spellings from bare names to device-namespace paths. The lookup gets nothing but
// the text, so no case depends on which ports or drives the machine has.
TEST(DeviceNames, TheSpellingTellsDevicesAndPipesFromFiles) {
    struct Case {
        const wchar_t* path;
        // Empty when the spelling names neither a device nor a pipe; it says nothing about whether
        // such a file exists.
        std::optional<EntryKind> kind;
    };
    const Case cases[] = {
        {L"NUL", EntryKind::CharDevice},
        {L"C:\\data\\nul.txt", EntryKind::CharDevice},
        {L"con", EntryKind::CharDevice},
        {L"COM1", EntryKind::CharDevice},
        {L"D:\\logs\\lpt9.log", EntryKind::CharDevice},
        {L"CONOUT$", EntryKind::CharDevice},
        {L"\\\\.\\pipe\\agent", EntryKind::Fifo},
        {L"\\\\?\\PIPE\\agent", EntryKind::Fifo},
        {L"//./pipe/agent", EntryKind::Fifo},
        {L"\\\\.\\COM3", EntryKind::CharDevice},
        {L"\\\\.\\PhysicalDrive0", EntryKind::BlockDevice},
        {L"\\\\.\\C:", EntryKind::BlockDevice},
        {L"\\\\.\\C:\\data\\report.txt", std::nullopt},
        {L"\\\\?\\C:\\data\\report.txt", std::nullopt},
        {L"\\\\?\\UNC\\server\\share\\f", std::nullopt},
        {L"C:\\data\\COM0", std::nullopt},
        {L"C:\\data\\console.txt", std::nullopt},
        {L"C:\\data\\auxiliary", std::nullopt},
        {L"report.txt", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::win32::device_kind_by_name(c.path), c.kind)
            << platform::win32::to_utf8(c.path);
}

// Keeps a pipe server waiting while stat, read, write and upload run on its path, then checks that
// the wait is still unfinished. NUL and COM1 go through the same calls.
TEST(DeviceNames, FileToolsReportAndRefuseThemUnopened) {
    // A pipe server that waits for a client: a tool that opened the path would connect to it.
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\tarnwick-files-test-" + std::to_wstring(::GetCurrentProcessId());
    // Overlapped mode lets the connect call below return at once instead of blocking the test
    // until a client comes. The process id in the name keeps parallel runs apart.
    platform::win32::UniqueHandle server(
        ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(server) << platform::win32::last_error().message;
    OVERLAPPED connect{};
    // Manual reset, initially unset: once a client connects, the event stays set, so even a tool
    // that opened and closed the pipe at once would show at the end.
    platform::win32::UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    connect.hEvent = connected.get();
    // An overlapped connect returns FALSE while it waits. The error code has to be read straight
    // after it, before another call can replace it; ERROR_IO_PENDING proves that the server is
    // listening and no client is there yet.
    ASSERT_FALSE(::ConnectNamedPipe(server.get(), &connect));
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    const std::string pipe = platform::win32::to_utf8(pipe_name);
    struct Case {
        std::string path;
        const char* kind_word;
        const char* described;
    };
    const Case cases[] = {
        {"NUL", "char_device", "a character device"},
        {"COM1", "char_device", "a character device"},
        {pipe, "fifo", "a FIFO (named pipe)"},
    };
    for (const auto& c : cases) {
        const json stat = system_tools::file_stat({{"path", c.path}}).value_or(json());
        EXPECT_EQ(stat["kind"], c.kind_word) << c.path << stat;
        // The refusal comes back as an "error" field inside a successful result, which is why the
        // value is unwrapped before the message is compared.
        const json read = system_tools::file_read({{"path", c.path}}).value_or(json());
        EXPECT_EQ(read["error"], "open " + c.path + ": not a regular file: " + c.described);
        // Both write modes are tried, as neither replacing nor appending may open the device.
        for (const bool append : {false, true}) {
            const json written =
                system_tools::file_write({{"path", c.path}, {"text", "x"}, {"append", append}})
                    .value_or(json());
            EXPECT_EQ(written["error"], "open " + c.path + ": not a regular file: " + c.described);
        }
        // Upload words its refusal differently from read and write: no "open" and no path.
        const json upload = system_tools::file_upload({{"path", c.path}}).value_or(json());
        EXPECT_EQ(upload["error"], std::string("not a file: ") + c.described) << c.path;
    }
    // A zero timeout just polls the event. WAIT_TIMEOUT means the pending connect never completed.
    EXPECT_EQ(::WaitForSingleObject(connected.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "no tool connected to the pipe";
    ::CancelIo(server.get());
}

}  // namespace
}  // namespace tarnwick
