// Where Windows' own programs are (the system folder, never PATH), and a small CreateProcessW
// runner with a captured standard output, for the agent's reads and changes through them.
#include "platform/win32/hidden_run.h"

#include "platform/process.h"
#include "platform/system_program.h"
#include "platform/win32/win32_support.h"
#include "platform/win_command_line.h"

namespace tarnwick::platform::win32 {

std::wstring system_program(std::wstring_view name) {
    std::wstring dir(MAX_PATH, L'\0');
    UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n > dir.size()) {
        dir.resize(n);
        n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    }
    // It does not fail in practice; the usual folder then, never a search of PATH.
    if (n == 0) return L"C:\\Windows\\System32\\" + std::wstring(name);
    dir.resize(n);
    return dir + L"\\" + std::wstring(name);
}

}  // namespace tarnwick::platform::win32

namespace tarnwick::platform {

Result<std::string> system_program_path(std::string_view name) {
    std::wstring file = win32::to_wide(name);
    if (file.find(L'.') == std::wstring::npos) file += L".exe";
    // Windows PowerShell 5.1 lives in a folder of its own under the system folder.
    if (::CompareStringOrdinal(file.c_str(), -1, L"powershell.exe", -1, TRUE) == CSTR_EQUAL)
        file = L"WindowsPowerShell\\v1.0\\" + file;
    return win32::to_utf8(win32::system_program(file));
}

}  // namespace tarnwick::platform

namespace tarnwick::platform::win32 {

Result<HiddenRun> run_hidden(const std::wstring& program, const std::vector<std::string>& args) {
    if (auto own = check_own_program(to_utf8(program)); !own) return fail(own.error());
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &sa, 0)) return fail(last_error());
    UniqueHandle out_read(read_raw);
    UniqueHandle out_write(write_raw);
    // Only the child's end is inherited.
    if (!::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0)) return fail(last_error());

    auto in_null = open_null_device(GENERIC_READ);
    if (!in_null) return fail(in_null.error());
    auto err_null = open_null_device(GENERIC_WRITE);
    if (!err_null) return fail(err_null.error());

    ProcessStart start;
    start.program = program;
    start.command_line = to_wide(windows_command_line(to_utf8(program), args));
    start.stdio[0] = in_null->get();
    start.stdio[1] = out_write.get();
    start.stdio[2] = err_null->get();
    start.flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    std::wstring environment = own_road_environment_block();
    start.environment = environment.data();
    start.cwd = own_working_folder().wstring();
    auto started = start_process(std::move(start));
    if (!started) return fail(started.error());
    PROCESS_INFORMATION pi = *started;
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    // Without our copy of the write end, the pipe reports its end when the child exits.
    out_write.reset();
    in_null->reset();
    err_null->reset();

    HiddenRun run;
    auto output = Pipe(as_intptr(out_read.release())).read_to_end();
    if (!output) {
        ::TerminateProcess(process.get(), 1);
        return fail(output.error());
    }
    run.output = std::move(*output);
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return fail(last_error());
    if (!::GetExitCodeProcess(process.get(), &run.exit_code)) return fail(last_error());
    return run;
}

}  // namespace tarnwick::platform::win32
