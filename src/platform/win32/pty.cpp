// Win32 pseudo console (ConPTY). The three entry points are looked up once per process in
// kernel32.dll, and taken from a conpty.dll in the program's own folder instead when one is
// there with all three and passes the rule for code (never from any other folder). The output
// reader peeks the pipe and reports would-block instead of waiting.
#include "platform/pty.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/logging.h"
#include "platform/code_trust.h"
#include "platform/found_program.h"
#include "platform/process_info.h"
#include "platform/win32/child_table.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::as_handle;
using win32::as_intptr;
using win32::last_error;
using win32::to_wide;
using win32::UniqueHandle;

using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(HPCON, COORD);
using ClosePseudoConsoleFn = void(WINAPI*)(HPCON);

/// The flags value the console is created with.
constexpr DWORD CONSOLE_FLAGS = 2;
/// Longest pause of wait_readable between two looks at the pipe.
constexpr auto READABLE_POLL = std::chrono::milliseconds(2);

constexpr const char* NO_CONPTY =
    "this system does not support conpty.  Windows 10 October 2018 or newer is required";

/// The three entry points and the library they came from.
struct ConsoleApi {
    HMODULE library = nullptr;
    CreatePseudoConsoleFn create = nullptr;
    ResizePseudoConsoleFn resize = nullptr;
    ClosePseudoConsoleFn close = nullptr;
};

/// Loads `path` with critical-error dialogs suppressed and looks the three functions up; none
/// (and the library freed again) unless all three are there.
std::optional<ConsoleApi> load_api(const wchar_t* path) {
    UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS);
    HMODULE library = ::LoadLibraryW(path);
    ::SetErrorMode(previous);
    if (library == nullptr) return std::nullopt;
    ConsoleApi api;
    api.library = library;
    api.create = reinterpret_cast<CreatePseudoConsoleFn>(
        reinterpret_cast<void*>(::GetProcAddress(library, "CreatePseudoConsole")));
    api.resize = reinterpret_cast<ResizePseudoConsoleFn>(
        reinterpret_cast<void*>(::GetProcAddress(library, "ResizePseudoConsole")));
    api.close = reinterpret_cast<ClosePseudoConsoleFn>(
        reinterpret_cast<void*>(::GetProcAddress(library, "ClosePseudoConsole")));
    if (api.create == nullptr || api.resize == nullptr || api.close == nullptr) {
        ::FreeLibrary(library);
        return std::nullopt;
    }
    return api;
}

/// The process-wide entry points; none when the system has no pseudo console.
const std::optional<ConsoleApi>& console_api() {
    static const std::optional<ConsoleApi> api = [] {
        auto system = load_api(L"kernel32.dll");
        if (!system) return system;
        // A full path: a conpty.dll anywhere else on the search path is never loaded; and
        // only one that no other account may have put there or changed, nor the folders above.
        auto exe = executable_path();
        if (!exe) return system;
        const std::filesystem::path beside = exe->parent_path() / L"conpty.dll";
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(beside, ec))) return system;
        if (auto trusted = check_code_file(beside); !trusted) {
            component_logger("pty")->warn("{}; the system's pseudo console is used",
                                          trusted.error().text());
            return system;
        }
        auto side = load_api(beside.wstring().c_str());
        if (!side) return system;
        ::FreeLibrary(system->library);
        return side;
    }();
    return api;
}

COORD coord_of(ConsoleSize size) {
    return COORD{static_cast<SHORT>(size.cols), static_cast<SHORT>(size.rows)};
}

/// The pseudo console, closed by the destructor.
class PseudoConsoleHandle {
  public:
    explicit PseudoConsoleHandle(HPCON h) : handle_(h) {}
    PseudoConsoleHandle(const PseudoConsoleHandle&) = delete;
    PseudoConsoleHandle& operator=(const PseudoConsoleHandle&) = delete;
    ~PseudoConsoleHandle() {
        if (handle_ != nullptr) console_api()->close(handle_);
    }
    HPCON get() const { return handle_; }

  private:
    HPCON handle_;
};

/// One WriteFile call, cancelled at `deadline` when it is still waiting for room then: 0 when
/// the console took nothing by then.
Result<std::size_t> write_once(HANDLE pipe, std::string_view bytes,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (bytes.empty()) return std::size_t{0};
    auto len = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    if (!deadline) {
        if (!::WriteFile(pipe, bytes.data(), len, &written, nullptr)) return fail(last_error());
        return static_cast<std::size_t>(written);
    }
    // A thread-pool timer cancels the synchronous write of this thread at the deadline.
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                           &self, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return fail(last_error());
    UniqueHandle thread(self);
    PTP_TIMER timer = ::CreateThreadpoolTimer(
        [](PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
            ::CancelSynchronousIo(static_cast<HANDLE>(context));
        },
        thread.get(), nullptr);
    if (timer == nullptr) return fail(last_error());
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Relative due times are negative, in units of 100 ns.
    LONGLONG due = -std::max<LONGLONG>(left.count() / 100, 0);
    FILETIME ft{static_cast<DWORD>(due & 0xFFFFFFFF), static_cast<DWORD>(due >> 32)};
    ::SetThreadpoolTimer(timer, &ft, 0, 0);
    BOOL ok = ::WriteFile(pipe, bytes.data(), len, &written, nullptr);
    DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    ::SetThreadpoolTimer(timer, nullptr, 0, 0);
    ::WaitForThreadpoolTimerCallbacks(timer, TRUE);
    ::CloseThreadpoolTimer(timer);
    if (ok || code == ERROR_OPERATION_ABORTED) return static_cast<std::size_t>(written);
    return fail(win32::error_from_code(code));
}

}  // namespace

struct ConsoleShared {
    ConsoleShared(HPCON c, HANDLE output, HANDLE input, ConsoleSize s)
        : size(s), input_write(UniqueHandle(input)), output_read(output), console(c) {}

    std::mutex mu;
    ConsoleSize size;
    // Released in the reverse of this order: the console, the output pipe's read end, the
    // input pipe's write end when it was never taken.
    std::optional<UniqueHandle> input_write;
    UniqueHandle output_read;
    PseudoConsoleHandle console;
};

Result<std::pair<ConsoleMaster, ConsoleSlave>> open_console_pair(ConsoleSize size) {
    const auto& api = console_api();
    if (!api) return fail(NO_CONPTY);

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write, &sa, 0)) return fail("failed to create a pipe");
    UniqueHandle input_read(in_read);
    UniqueHandle input_write(in_write);
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &sa, 0)) return fail("failed to create a pipe");
    UniqueHandle output_read(out_read);
    UniqueHandle output_write(out_write);

    HPCON console = nullptr;
    HRESULT hr =
        api->create(coord_of(size), input_read.get(), output_write.get(), CONSOLE_FLAGS, &console);
    // The console keeps copies of the ends it was given.
    input_read.reset();
    output_write.reset();
    if (hr != S_OK)
        return fail(fmt::format("failed to create psuedo console: HRESULT {}",
                                static_cast<std::int32_t>(hr)));

    auto shared = std::make_shared<ConsoleShared>(console, output_read.release(),
                                                  input_write.release(), size);
    return std::pair{ConsoleMaster(shared), ConsoleSlave(shared, -1)};
}

Result<void> ConsoleMaster::resize(ConsoleSize size) {
    std::lock_guard lock(shared_->mu);
    HRESULT hr = console_api()->resize(shared_->console.get(), coord_of(size));
    if (hr != S_OK)
        return fail(fmt::format("failed to resize console to {}x{}: HRESULT: {}", size.cols,
                                size.rows, static_cast<std::int32_t>(hr)));
    shared_->size = size;
    return {};
}

ConsoleSize ConsoleMaster::size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->size;
}

Result<ConsoleOutputReader> ConsoleMaster::clone_reader() {
    std::lock_guard lock(shared_->mu);
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), shared_->output_read.get(), ::GetCurrentProcess(),
                           &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return fail(last_error());
    return ConsoleOutputReader(as_intptr(copy));
}

Result<ConsoleInputWriter> ConsoleMaster::take_input_writer() {
    std::lock_guard lock(shared_->mu);
    if (!shared_->input_write) return fail("writer already taken");
    HANDLE h = shared_->input_write->release();
    shared_->input_write.reset();
    return ConsoleInputWriter(as_intptr(h));
}

ConsoleOutputReader& ConsoleOutputReader::operator=(ConsoleOutputReader&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::CloseHandle(as_handle(handle_));
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

ConsoleOutputReader::~ConsoleOutputReader() {
    if (handle_ != INVALID) ::CloseHandle(as_handle(handle_));
}

Result<std::size_t> ConsoleOutputReader::read(std::span<char> buffer) {
    DWORD available = 0;
    if (!::PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr)) {
        DWORD code = ::GetLastError();
        // The console closed and everything it wrote was read: the end of the output.
        if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
        return fail(win32::error_from_code(code));
    }
    if (available == 0)
        return fail(Error("no data in ConPTY pipe", ErrorKind::Other, std::string(WOULD_BLOCK)));
    // A broken pipe at this point reads as the end of the output.
    return win32::read_pipe(as_handle(handle_), buffer);
}

bool ConsoleOutputReader::wait_readable(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD available = 0;
        // A failing peek (the console closed) is ready too: the next read reports it.
        if (!::PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr) ||
            available > 0)
            return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(READABLE_POLL);
    }
}

ConsoleInputWriter& ConsoleInputWriter::operator=(ConsoleInputWriter&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::CloseHandle(as_handle(handle_));
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

ConsoleInputWriter::~ConsoleInputWriter() {
    if (handle_ != INVALID) ::CloseHandle(as_handle(handle_));
}

Result<std::size_t> ConsoleInputWriter::write(std::string_view bytes) {
    return write_once(as_handle(handle_), bytes, std::nullopt);
}

Result<std::size_t> ConsoleInputWriter::write_until(
    std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    return write_once(as_handle(handle_), bytes, deadline);
}

WinChild::WinChild(Child child) : state_(std::make_unique<State>(std::move(child))) {}

void WinChild::kill() {
    std::lock_guard lock(state_->mu);
    // The process has no job of its own: this ends the process alone.
    (void)state_->child.kill();
}

Result<std::optional<std::int32_t>> WinChild::try_wait() {
    std::lock_guard lock(state_->mu);
    return win32::reported_exit_code(state_->child.id());
}

int WinChild::id() const {
    return state_->child.id();
}

ConsoleSlave& ConsoleSlave::operator=(ConsoleSlave&& other) noexcept {
    if (this != &other) {
        shared_ = std::move(other.shared_);
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

ConsoleSlave::~ConsoleSlave() = default;

Result<WinChild> ConsoleSlave::spawn(const terminal::ShellCommand& command) {
    std::lock_guard lock(shared_->mu);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // The console supplies the standard handles; none of the agent's is passed on.
    si.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    si.StartupInfo.hStdOutput = INVALID_HANDLE_VALUE;
    si.StartupInfo.hStdError = INVALID_HANDLE_VALUE;

    win32::ProcAttributeList attributes;
    if (auto r = attributes.init(); !r)
        return fail(r.error().with_text(
            fmt::format("InitializeProcThreadAttributeList failed: {}", r.error().message)));
    HPCON console = shared_->console.get();
    if (auto r = attributes.update(PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(console));
        !r)
        return fail(r.error().with_text(
            fmt::format("UpdateProcThreadAttribute failed: {}", r.error().message)));
    si.lpAttributeList = attributes.get();

    // The shell found on PATH passes the rule for code before it starts, as every program the
    // agent runs does.
    auto resolved = terminal::resolve_command_line(
        command,
        [](const std::string& path) {
            return ::GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
        },
        judge_found_program);
    if (!resolved) {
        component_logger("pty")->error("{}", resolved.error().text());
        return fail(resolved.error());
    }
    auto cwd = terminal::working_directory(command);
    std::wstring program = to_wide(resolved->program);
    std::wstring command_line = to_wide(resolved->command_line);
    std::wstring environment = to_wide(terminal::build_environment_block(command));
    std::wstring directory = cwd ? cwd->wstring() : std::wstring();

    PROCESS_INFORMATION pi{};
    BOOL created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                    EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                    environment.data(), cwd ? directory.c_str() : nullptr,
                                    &si.StartupInfo, &pi);
    Error error = created ? Error() : last_error();
    if (!created) {
        std::string text = fmt::format(
            "CreateProcessW `{}` in cwd `{}` failed: {}",
            terminal::debug_form(resolved->command_line),
            cwd ? terminal::debug_form(cwd->string()) : std::string("none"), error.message);
        component_logger("pty")->error("{}", text);
        return fail(error.with_text(std::move(text)));
    }
    return WinChild(win32::adopt_child(pi.hProcess, pi.hThread, pi.dwProcessId, false));
}

}  // namespace tarnwick::platform
