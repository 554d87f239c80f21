// A small CreateProcessW runner with a captured standard output, for the agent's reads and
// changes through Windows' own console programs.
#include "platform/win32/hidden_run.h"

#include <array>

#include "platform/win32/win32_support.h"
#include "platform/win_command_line.h"

namespace tarnwick::platform::win32 {

namespace {

constexpr DWORD READ_CHUNK = 4096;

Result<UniqueHandle> open_null(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    UniqueHandle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return fail(last_error());
    return h;
}

}  // namespace

std::wstring system_program(std::wstring_view name) {
    std::wstring dir(MAX_PATH, L'\0');
    UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n > dir.size()) {
        dir.resize(n);
        n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    }
    if (n == 0) return std::wstring(name);
    dir.resize(n);
    return dir + L"\\" + std::wstring(name);
}

Result<HiddenRun> run_hidden(const std::wstring& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &sa, 0)) return fail(last_error());
    UniqueHandle out_read(read_raw);
    UniqueHandle out_write(write_raw);
    // Only the child's end is inherited.
    if (!::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0)) return fail(last_error());

    auto in_null = open_null(GENERIC_READ);
    if (!in_null) return fail(in_null.error());
    auto err_null = open_null(GENERIC_WRITE);
    if (!err_null) return fail(err_null.error());

    std::array<HANDLE, 3> inherited{in_null->get(), out_write.get(), err_null->get()};
    ProcAttributeList inherit;
    if (auto r = inherit.init(); !r) return fail(r.error());
    if (auto r = inherit.update(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                sizeof(HANDLE) * inherited.size());
        !r)
        return fail(r.error());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_null->get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_null->get();
    si.lpAttributeList = inherit.get();

    std::wstring command_line = to_wide(windows_command_line(to_utf8(program), args));
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(
            program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
            nullptr, &si.StartupInfo, &pi)) {
        return fail(last_error());
    }
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    // Without our copy of the write end, the pipe reports its end when the child exits.
    out_write.reset();
    in_null->reset();
    err_null->reset();

    HiddenRun run;
    char buffer[READ_CHUNK];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(out_read.get(), buffer, READ_CHUNK, &got, nullptr)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_BROKEN_PIPE) break;
            ::TerminateProcess(process.get(), 1);
            return fail(error_from_code(code));
        }
        if (got == 0) break;
        run.output.append(buffer, got);
    }
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return fail(last_error());
    if (!::GetExitCodeProcess(process.get(), &run.exit_code)) return fail(last_error());
    return run;
}

}  // namespace tarnwick::platform::win32
