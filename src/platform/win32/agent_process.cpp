// Win32 forms of the agent process's platform needs: the library search limited to the
// system's folder (and the delay-imported libraries loaded from there alone), the child-reaper
// job, the service control dispatcher, the agent's own environment and listener options.
#include "platform/agent_process.h"

#include <windows.h>

#include <delayimp.h>
#include <stdlib.h>

#include "platform/win32/job.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

// Exclusive use of the port: SO_REUSEADDR on Windows would let another program bind it too.
const bool LISTENER_REUSE_ADDRESS = false;

namespace {

/// The entry handed to the dispatcher; set once before the dispatcher starts and kept until
/// the process ends, since the dispatcher may call it at any time.
std::function<void(std::vector<std::string>)> dispatched_service_main;

void WINAPI service_main_trampoline(DWORD argc, LPWSTR* argv) {
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(win32::to_utf8(argv[i]));
    dispatched_service_main(std::move(args));
}

}  // namespace

void limit_library_search() {
    // The program imports the system's known libraries alone, which never come from its own
    // folder; the others are delay-imported (load_delay_imported). What is loaded by name later
    // comes from System32 alone, and a library loaded by its full path (conpty.dll) takes its
    // own dependencies from there too.
    (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::vector<std::string> create_child_reaper_job() {
    std::vector<std::string> lines;
    if (win32::process_in_job().value_or(false)) {
        lines.emplace_back(
            "child-reaper job: process was ALREADY in a job at startup (parent job limits "
            "apply; Task Scheduler does this, and so does an agent-hosted PTY shell)");
    }
    auto joined = win32::join_kill_on_close_job();
    if (joined) {
        lines.emplace_back("child-reaper job: active — children die with the agent");
        return lines;
    }
    switch (joined.error().step) {
        case win32::JobStep::Create:
            lines.emplace_back(
                "child-reaper job: CreateJobObject failed — update orphans possible");
            break;
        case win32::JobStep::SetInformation:
            lines.emplace_back(
                "child-reaper job: SetInformation failed — orphans possible on update");
            break;
        case win32::JobStep::Assign:
            lines.emplace_back("child-reaper job: AssignProcess failed — nested jobs unsupported?");
            break;
    }
    return lines;
}

void end_child_processes() {
    // The kill-on-close job ends them with the agent.
}

bool run_service_dispatcher(std::string_view service_name,
                            std::function<void(std::vector<std::string>)> service_main) {
    // Lives until the process ends, like the entry: the dispatcher may use it at any time.
    static std::wstring name;
    name = win32::to_wide(service_name);
    dispatched_service_main = std::move(service_main);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main_trampoline}, {nullptr, nullptr}};
    // Outside the service control manager this fails at once.
    return ::StartServiceCtrlDispatcherW(table) != FALSE;
}

void set_process_env(const std::string& name, const std::string& value) {
    // The C runtime keeps its own copy of the environment (getenv); the system's copy is what
    // children inherit. Both are set.
    ::SetEnvironmentVariableW(win32::to_wide(name).c_str(), win32::to_wide(value).c_str());
    ::_putenv_s(name.c_str(), value.c_str());
}

std::uint32_t current_process_id() {
    return ::GetCurrentProcessId();
}

}  // namespace tarnwick::platform

namespace {

/// Loads a delay-imported library (cmake/DelayLoad.cmake) on the first call into it from the
/// system folder alone, whenever that call comes, a static initialiser's before main included.
/// One that is not there fails that call as a missing delay-imported library does (the
/// delay-load exception): the delay-load helper would otherwise look for it by the default
/// search, which before main starts in the program's own folder.
FARPROC WINAPI load_delay_imported(unsigned notice, PDelayLoadInfo info) {
    if (notice != dliNotePreLoadLibrary) return nullptr;
    if (HMODULE library = ::LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return reinterpret_cast<FARPROC>(library);
    info->dwLastError = ::GetLastError();
    const ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
    ::RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
    return nullptr;
}

}  // namespace

// The delay-load helper's notification hook (declared by delayimp.h), in this file so that the
// agent links it: main calls limit_library_search.
PfnDliHook __pfnDliNotifyHook2 = load_delay_imported;
