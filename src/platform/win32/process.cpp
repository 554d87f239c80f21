// Win32 child processes: pipes (anonymous ones, or named ones for overlapped use), the Child
// handle, spawning without a console window and run_capture, and the PATH and working folder of
// the agent's own road. Each child inherits exactly the three standard handles it is given, and
// is put into a job of its own where the system allows, so that a kill takes what it started
// too. Children join the agent's kill-on-close job by inheritance (none is created with a
// breakaway flag).
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "platform/process_internal.h"
#include "platform/win32/child_pipe.h"
#include "platform/win32/child_table.h"
#include "platform/win32/hidden_run.h"
#include "platform/win32/win32_support.h"
#include "platform/win_command_line.h"

namespace tarnwick::platform {

namespace {

using win32::as_handle;
using win32::as_intptr;
using win32::last_error;
using win32::to_utf8;
using win32::to_wide;
using win32::UniqueHandle;

/// Size asked for each captured pipe; a full pipe stalls the child until it is read.
constexpr DWORD PIPE_BUFFER = 64 * 1024;
/// Longest pause of run_capture while the child is quiet.
constexpr DWORD CAPTURE_IDLE_MAX_MS = 10;
/// Extensions tried, in order, for a program named without one.
constexpr std::array<std::string_view, 2> PROGRAM_EXTENSIONS = {".exe", ".com"};

/// An inheritable copy of `h` for the child; the agent's own handle stays as it is.
Result<UniqueHandle> inheritable_copy(HANDLE h) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return fail(last_error());
    return UniqueHandle(copy);
}

// One standard stream: the child's inheritable end and the agent's end (for a pipe).
struct StreamEnds {
    UniqueHandle child;
    UniqueHandle parent;
};

/// A pipe whose agent end can be used for overlapped reads and writes (an anonymous pipe
/// cannot): a named pipe that only the agent's account may open, under a fresh random name.
Result<StreamEnds> overlapped_pipe(bool child_reads) {
    auto pipe = win32::make_child_pipe(child_reads, win32::random_child_pipe_name);
    if (!pipe) return fail(pipe.error());
    return StreamEnds{std::move(pipe->child_end), std::move(pipe->agent_end)};
}

Result<StreamEnds> make_stream(StdioMode mode, DWORD std_id, bool child_reads, bool overlapped) {
    StreamEnds ends;
    if (mode == StdioMode::Pipe && overlapped) return overlapped_pipe(child_reads);
    if (mode == StdioMode::Pipe) {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &sa, PIPE_BUFFER)) return fail(last_error());
        UniqueHandle r(read_end);
        UniqueHandle w(write_end);
        ends.child = child_reads ? std::move(r) : std::move(w);
        ends.parent = child_reads ? std::move(w) : std::move(r);
        if (!::SetHandleInformation(ends.parent.get(), HANDLE_FLAG_INHERIT, 0))
            return fail(last_error());
        return ends;
    }
    if (mode == StdioMode::Inherit) {
        HANDLE own = ::GetStdHandle(std_id);
        // A service or a GUI parent may have no standard handle: the child gets NUL.
        if (own != nullptr && own != INVALID_HANDLE_VALUE) {
            auto copy = inheritable_copy(own);
            if (copy) {
                ends.child = std::move(*copy);
                return ends;
            }
        }
    }
    auto null = win32::open_null_device(child_reads ? GENERIC_READ : GENERIC_WRITE);
    if (!null) return fail(null.error());
    ends.child = std::move(*null);
    return ends;
}

/// The agent's end of a stream as a Pipe (a closed one when there is none).
Pipe pipe_of(UniqueHandle& h) {
    return h ? Pipe(as_intptr(h.release())) : Pipe();
}

bool names_equal(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

using EnvList = std::vector<std::pair<std::wstring, std::wstring>>;

EnvList starting_environment(bool clear) {
    EnvList env;
    if (clear) return env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return env;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        std::wstring_view text(entry);
        entry += text.size() + 1;
        // Per-drive folders ("=C:=C:\dir") have no name before the '='; they are kept.
        auto eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        env.emplace_back(std::wstring(text.substr(0, eq)), std::wstring(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

void apply_env_changes(EnvList& env, const SpawnOptions& options) {
    for (const auto& [name, value] : options.env) {
        std::wstring wide = to_wide(name);
        std::erase_if(env, [&](const auto& kv) { return names_equal(kv.first, wide); });
        if (value) env.emplace_back(std::move(wide), to_wide(*value));
    }
}

std::optional<std::wstring> lookup(const EnvList& env, std::wstring_view name) {
    for (const auto& [n, v] : env)
        if (names_equal(n, name)) return v;
    return std::nullopt;
}

/// The environment block CreateProcessW takes: sorted by name without regard to case, each
/// "name=value" followed by a NUL, and one more NUL.
std::wstring environment_block(EnvList env) {
    std::stable_sort(env.begin(), env.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()),
                                      b.first.data(), static_cast<int>(b.first.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : env) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    if (env.empty()) block += L'\0';
    block += L'\0';
    return block;
}

/// `env` with PATH (in whatever case it is written) the system's folders alone.
void set_system_path(EnvList& env) {
    std::erase_if(env, [](const auto& kv) { return names_equal(kv.first, L"PATH"); });
    env.emplace_back(L"PATH", to_wide(system_path_list()));
}

/// The Windows folder (GetSystemWindowsDirectoryW): the system folder's parent as the system
/// names it.
std::wstring windows_folder() {
    std::wstring dir(MAX_PATH, L'\0');
    UINT n = ::GetSystemWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n > dir.size()) {
        dir.resize(n);
        n = ::GetSystemWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    }
    // It does not fail in practice; the usual folder then, never a search.
    if (n == 0) return L"C:\\Windows";
    dir.resize(n);
    return dir;
}

bool is_file(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool has_extension(std::string_view name) {
    auto dot = name.rfind('.');
    auto sep = name.find_last_of("\\/");
    return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

}  // namespace

std::string system_path_list() {
    const std::filesystem::path system = own_working_folder();
    const std::filesystem::path paths[] = {system, windows_folder(), system / L"Wbem",
                                           system / L"WindowsPowerShell" / L"v1.0"};
    std::string list;
    for (const auto& folder : paths) {
        if (!list.empty()) list += ';';
        list += to_utf8(folder.wstring());
    }
    return list;
}

std::filesystem::path own_working_folder() {
    // system_program of an empty name is the system folder and a separator.
    std::wstring folder = win32::system_program(L"");
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder;
}

namespace win32 {

std::wstring own_road_environment_block() {
    EnvList env = starting_environment(false);
    set_system_path(env);
    return environment_block(std::move(env));
}

}  // namespace win32

void Pipe::close() {
    if (handle_ != INVALID) ::CloseHandle(as_handle(handle_));
    handle_ = INVALID;
}

Result<std::size_t> Pipe::read(std::span<char> buffer) {
    return win32::read_pipe(as_handle(handle_), buffer);
}

Result<std::optional<std::size_t>> Pipe::read_within(std::span<char> buffer,
                                                     std::chrono::milliseconds timeout) {
    // An anonymous pipe cannot be waited on: look at it until bytes are there, the writer is
    // gone or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    DWORD pause_ms = 1;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) return std::optional<std::size_t>{0};
            return fail(last_error());
        }
        if (available > 0) {
            auto n = read(buffer.first(std::min<std::size_t>(buffer.size(), available)));
            if (!n) return fail(n.error());
            return std::optional<std::size_t>{*n};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<std::size_t>{};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        ::Sleep(static_cast<DWORD>(std::min<long long>(left.count() + 1, pause_ms)));
        pause_ms = std::min<DWORD>(pause_ms * 2, CAPTURE_IDLE_MAX_MS);
    }
}

Result<void> Pipe::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        auto len = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        if (!::WriteFile(as_handle(handle_), bytes.data(), len, &written, nullptr))
            return fail(last_error());
        bytes.remove_prefix(written);
    }
    return {};
}

void Child::release() {
    if (pid_ > 0) win32::release_child(pid_);
    pid_ = -1;
}

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    HANDLE process = win32::child_process_handle(pid_);
    if (process == nullptr) return fail("not a child of this process");
    auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
    DWORD waited = ::WaitForSingleObject(process, ms);
    if (waited == WAIT_TIMEOUT) return std::optional<int>{};
    if (waited != WAIT_OBJECT_0) return fail(last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return fail(last_error());
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

Result<std::optional<int>> Child::try_wait() {
    return wait_for(std::chrono::milliseconds(0));
}

Result<int> Child::wait() {
    for (;;) {
        auto r = wait_for(std::chrono::hours(24));
        if (!r) return fail(r.error());
        if (*r) return **r;
    }
}

Result<void> Child::kill() {
    return win32::terminate_child(pid_);
}

const TreeKill TREE_KILL = TreeKill::Taskkill;

Result<void> signal_process_group(int, bool) {
    return fail("process groups are not a Windows facility: use taskkill /T");
}

std::optional<std::string> find_executable(std::string_view name,
                                           std::optional<std::string_view> path_list) {
    return search_executable(name, path_list, [](const std::string&) { return true; });
}

std::optional<std::string> search_executable(std::string_view name,
                                             std::optional<std::string_view> path_list,
                                             const std::function<bool(const std::string&)>& take) {
    if (name.empty()) return std::nullopt;
    if (name.find_first_of("\\/") != std::string_view::npos) return std::string(name);
    std::string list;
    if (path_list) {
        list = *path_list;
    } else {
        DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
        std::wstring value(n, L'\0');
        n = ::GetEnvironmentVariableW(L"PATH", value.data(), n);
        value.resize(n);
        list = to_utf8(value);
    }
    std::vector<std::string> names;
    if (has_extension(name)) names.emplace_back(name);
    for (auto ext : PROGRAM_EXTENSIONS) names.push_back(std::string(name) + std::string(ext));
    std::size_t start = 0;
    for (;;) {
        auto semicolon = list.find(';', start);
        std::string dir = list.substr(
            start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
        if (!dir.empty()) {
            if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
            for (const auto& n : names)
                if (is_file(to_wide(dir + n)) && take(dir + n)) return dir + n;
        }
        if (semicolon == std::string::npos) return std::nullopt;
        start = semicolon + 1;
    }
}

namespace {

Result<Child> spawn_with(const SpawnOptions& options, bool overlapped) {
    if (auto checked = check_spawn_options(options); !checked) return fail(checked.error());

    EnvList env = starting_environment(options.clear_env);
    apply_env_changes(env, options);
    if (options.road == ProgramRoad::Agent) set_system_path(env);
    std::optional<std::string> path;
    if (options.road != ProgramRoad::Owner) {
        path = options.program;
    } else {
        auto child_path = lookup(env, L"PATH");
        path = find_executable(
            options.program,
            child_path ? std::optional<std::string>(to_utf8(*child_path)) : std::nullopt);
    }
    if (!path)
        return fail(program_error(options.program, win32::error_from_code(ERROR_FILE_NOT_FOUND)));

    std::wstring cwd;
    if (const auto folder = child_working_folder(options)) {
        cwd = folder->wstring();
        DWORD attributes = ::GetFileAttributesW(cwd.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            Error e = attributes == INVALID_FILE_ATTRIBUTES
                          ? last_error()
                          : win32::error_from_code(ERROR_DIRECTORY);
            return fail(working_directory_error(*folder, e));
        }
    }

    auto in = make_stream(options.stdin_mode, STD_INPUT_HANDLE, true, overlapped);
    if (!in) return fail(in.error());
    auto out = make_stream(options.stdout_mode, STD_OUTPUT_HANDLE, false, overlapped);
    if (!out) return fail(out.error());
    StreamEnds err_ends;
    if (options.stderr_mode != StdioMode::Stdout) {
        auto err = make_stream(options.stderr_mode, STD_ERROR_HANDLE, false, overlapped);
        if (!err) return fail(err.error());
        err_ends = std::move(*err);
    }
    win32::ProcessStart start;
    start.program = to_wide(*path);
    std::string command_line = windows_command_line(*path, options.args);
    if (options.raw_args) command_line = windows_command_line(*path, {}) + " " + *options.raw_args;
    start.command_line = to_wide(command_line);
    start.stdio[0] = in->child.get();
    start.stdio[1] = out->child.get();
    start.stdio[2] =
        options.stderr_mode == StdioMode::Stdout ? out->child.get() : err_ends.child.get();
    // Suspended until it is in its own job, so that nothing it starts escapes that job.
    start.flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    std::wstring block = environment_block(std::move(env));
    start.environment = block.data();
    start.cwd = std::move(cwd);
    auto started = win32::start_process(std::move(start));
    if (!started) return fail(program_error(options.program, started.error()));
    PROCESS_INFORMATION pi = *started;

    Child child = win32::adopt_child(pi.hProcess, pi.hThread, pi.dwProcessId, true);
    ChildAccess::set_pipes(child, pipe_of(in->parent), pipe_of(out->parent),
                           pipe_of(err_ends.parent));
    return child;
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
    return spawn_with(options, false);
}

Result<Child> spawn_tree_root(const SpawnOptions& options) {
    return spawn_with(options, true);
}

Result<CapturedRun> run_capture(SpawnOptions options, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto spawned = spawn(options);
    if (!spawned) return fail(spawned.error());
    Child child = std::move(*spawned);
    HANDLE process = win32::child_process_handle(child.id());

    CapturedRun run;
    struct Stream {
        Pipe pipe;
        std::string* sink;
    };
    Stream streams[2] = {{child.take_stdout(), &run.output},
                         {child.take_stderr(), &run.error_output}};

    // Reads what each open pipe holds now, without waiting; closes a pipe at its end. True
    // when anything was read.
    auto drain = [&] {
        bool got_any = false;
        char buf[8192];
        for (auto& s : streams) {
            while (s.pipe.is_open()) {
                DWORD available = 0;
                if (!::PeekNamedPipe(as_handle(s.pipe.native_handle()), nullptr, 0, nullptr,
                                     &available, nullptr)) {
                    s.pipe.close();
                    break;
                }
                if (available == 0) break;
                auto n =
                    s.pipe.read(std::span<char>(buf, std::min<std::size_t>(available, sizeof buf)));
                if (!n || *n == 0) {
                    s.pipe.close();
                    break;
                }
                s.sink->append(buf, *n);
                got_any = true;
            }
        }
        return got_any;
    };

    DWORD idle_ms = 1;
    for (;;) {
        if (drain()) {
            idle_ms = 1;
        } else {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, idle_ms));
            bool pipes_open = streams[0].pipe.is_open() || streams[1].pipe.is_open();
            ::WaitForSingleObject(
                process,
                pipes_open ? wait_ms : static_cast<DWORD>(std::max<long long>(left.count(), 0)));
            idle_ms = std::min<DWORD>(idle_ms * 2, CAPTURE_IDLE_MAX_MS);
        }
        auto ended = child.try_wait();
        if (!ended) return fail(ended.error());
        if (*ended) {
            // What the child wrote before it ended is in the pipes now.
            drain();
            run.exit_code = **ended;
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(end_timed_out(child, options.program, timeout));
        }
    }
}

}  // namespace tarnwick::platform
