// The pipes of a child's standard streams on Windows: each under a name of 128 random bits
// that never repeats, open to the agent's account alone (read back from a real child's
// pipes), and a name another program made first passed over for a fresh one that carries a
// child's output.
#include "platform/win32/child_pipe.h"

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_internal.h"
#include "support/win32/access_entries.h"

namespace tarnwick::platform::win32 {
namespace {

/// What a child pipe's name looks like: the prefix and 32 hexadecimal digits.
const std::wregex CHILD_PIPE_NAME(LR"(\\\\\.\\pipe\\tarnwick-[0-9a-f]{32})");

/// The name of the pipe `pipe` is an end of, as the system gives it ("\tarnwick-...").
std::wstring pipe_name_of(HANDLE pipe) {
    std::vector<unsigned char> block(sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(block.data());
    if (!::GetFileInformationByHandleEx(pipe, FileNameInfo, info, static_cast<DWORD>(block.size())))
        return L"";
    return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

/// The entries of the access list of the kernel object `handle`.
std::vector<test::AccessEntry> access_entries_of(HANDLE handle) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    EXPECT_EQ(::GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &acl, nullptr, &raw),
              static_cast<DWORD>(ERROR_SUCCESS));
    test::LocalSid descriptor(raw);
    return test::entries(acl);
}

TEST(ChildPipes, NamesCarry128RandomBitsAndNeverRepeat) {
    constexpr int NAMES = 10'000;
    std::set<std::wstring> seen;
    for (int i = 0; i < NAMES; ++i) {
        auto name = random_child_pipe_name();
        ASSERT_TRUE(name) << name.error().text();
        ASSERT_TRUE(std::regex_match(*name, CHILD_PIPE_NAME)) << to_utf8(*name);
        seen.insert(*name);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(NAMES));
}

TEST(ChildPipes, AChildsPipesAreTheAgentsAccountsAloneUnderRandomNames) {
    SpawnOptions options;
    options.program = "cmd.exe";
    options.args = {"/c", "exit 0"};
    options.stdin_mode = StdioMode::Pipe;
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    const std::vector<test::AccessEntry> agent_alone = {
        {test::own_account(), ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, 0}};
    std::set<std::wstring> names;
    for (int child = 0; child < 2; ++child) {
        auto spawned = spawn_tree_root(options);
        ASSERT_TRUE(spawned) << spawned.error().text();
        Pipe pipes[] = {spawned->take_stdin(), spawned->take_stdout(), spawned->take_stderr()};
        for (Pipe& pipe : pipes) {
            const HANDLE handle = as_handle(pipe.native_handle());
            const std::wstring name = pipe_name_of(handle);
            EXPECT_TRUE(std::regex_match(L"\\\\.\\pipe" + name, CHILD_PIPE_NAME)) << to_utf8(name);
            names.insert(name);
            EXPECT_EQ(access_entries_of(handle), agent_alone) << to_utf8(name);
        }
        EXPECT_TRUE(spawned->wait());
    }
    EXPECT_EQ(names.size(), 6u);
}

/// Reads the overlapped pipe end `pipe` until its writer is gone.
std::string read_to_end(HANDLE pipe) {
    std::string out;
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
        char buffer[256];
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return out;
        if (!::GetOverlappedResult(pipe, &overlapped, &got, TRUE) || got == 0) return out;
        out.append(buffer, got);
    }
}

TEST(ChildPipes, ANameTakenFirstIsPassedOverForAFreshOne) {
    auto taken = random_child_pipe_name();
    auto fresh = random_child_pipe_name();
    ASSERT_TRUE(taken && fresh);
    // Another program's pipe under the first name, open to everyone, any number of instances.
    UniqueHandle squatter(::CreateNamedPipeW(taken->c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(squatter) << ::GetLastError();
    std::vector<std::wstring> offered = {*taken, *fresh};
    std::size_t next = 0;
    auto pipe =
        make_child_pipe(false, [&]() -> Result<std::wstring> { return offered.at(next++); });
    ASSERT_TRUE(pipe) << pipe.error().text();
    EXPECT_EQ(pipe->name, *fresh);

    ProcessStart start;
    start.program = L"C:\\windows\\system32\\cmd.exe";
    start.command_line = L"cmd.exe /c echo through the fresh pipe";
    start.stdio[0] = pipe->child_end.get();
    start.stdio[1] = pipe->child_end.get();
    start.stdio[2] = pipe->child_end.get();
    start.flags = CREATE_NO_WINDOW;
    auto started = start_process(std::move(start));
    ASSERT_TRUE(started) << started.error().text();
    UniqueHandle process(started->hProcess);
    UniqueHandle thread(started->hThread);
    pipe->child_end.reset();
    EXPECT_EQ(read_to_end(pipe->agent_end.get()), "through the fresh pipe\r\n");
    EXPECT_EQ(::WaitForSingleObject(process.get(), 30'000), WAIT_OBJECT_0);
}

TEST(ChildPipes, NamesAllTakenEndTheTriesAtTheirBound) {
    auto taken = random_child_pipe_name();
    ASSERT_TRUE(taken);
    UniqueHandle squatter(::CreateNamedPipeW(taken->c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(squatter) << ::GetLastError();
    int asked = 0;
    auto pipe = make_child_pipe(true, [&]() -> Result<std::wstring> {
        ++asked;
        return *taken;
    });
    ASSERT_FALSE(pipe);
    EXPECT_EQ(asked, CHILD_PIPE_NAME_ATTEMPTS);
}

}  // namespace
}  // namespace tarnwick::platform::win32
