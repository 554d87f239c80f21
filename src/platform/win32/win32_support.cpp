// UTF-8/UTF-16 conversion and system error texts for the Win32 platform layer.
#include "platform/win32/win32_support.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/file.h"

namespace tarnwick::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
    // The Win32 call takes its length as an int and treats a length of zero as an error, so empty
    // text and text over INT_MAX bytes both return an empty string before it.
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    // The first call has no output buffer and only counts UTF-16 units; the second fills exactly
    // that many. With an explicit length the view needs no terminator and none is counted: the two
    // UTF-8 bytes of U+00E9 give n = 1.
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > INT_MAX) return {};
    // The same count-then-fill pair as in to_wide; U+20AC, one UTF-16 unit, gives n = 3. The last
    // two arguments must be null for CP_UTF8.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

namespace {

// Folds system codes into the kinds that callers branch on. The exact code is not lost, since
// error_from_code also puts its number in the text.
ErrorKind kind_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_MOD_NOT_FOUND:
            return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return ErrorKind::PermissionDenied;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return ErrorKind::AlreadyExists;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
            return ErrorKind::InvalidInput;
        case ERROR_TIMEOUT:
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
            return ErrorKind::TimedOut;
        default:
            return ErrorKind::Other;
    }
}

std::string describe(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
    // the cast of the pointer's own address. IGNORE_INSERTS keeps placeholders such as %1 as text,
    // because no arguments are passed for them.
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    // System messages end with a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    // Reached when the system has no message for the code; error_from_code still appends the
    // number.
    if (text.empty()) return "Unknown error";
    return to_utf8(text);
}

}  // namespace

ProcAttributeList::~ProcAttributeList() {
    // Runs before the members are destroyed, so storage_ still holds the list here. A list whose
    // init failed has a null list_ and is skipped.
    if (list_) ::DeleteProcThreadAttributeList(list_);
}

Result<void> ProcAttributeList::init() {
    // The first call is meant to fail: it only reports the bytes needed for one attribute, so its
    // result is ignored.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(last_error());
    // Set only after success, so the destructor never deletes an uninitialised list.
    list_ = list;
    return {};
}

Result<void> ProcAttributeList::update(DWORD_PTR attribute, void* value, std::size_t size) {
    // The list keeps the pointer `value`, not a copy: what it points to must outlive the list.
    // init must have succeeded first.
    if (!::UpdateProcThreadAttribute(list_, 0, attribute, value, size, nullptr, nullptr))
        return fail(last_error());
    return {};
}

bool rename_by_handle(HANDLE entry, const std::filesystem::path& to) {
    const std::wstring name = to.wstring();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO ends in a one-element name array, so the name's bytes are added to its
    // size. The vector is zero-filled, which leaves a zero after the name.
    std::vector<unsigned char> block(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    // Counted in bytes, not characters: a name of 4 UTF-16 units gives 8.
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), info->FileName);
    return ::SetFileInformationByHandle(entry, FileRenameInfo, info,
                                        static_cast<DWORD>(block.size()));
}

Result<std::size_t> read_pipe(HANDLE pipe, std::span<char> buffer) {
    DWORD got = 0;
    // ReadFile takes a DWORD count; without the clamp a buffer of exactly 4 GiB would turn into a
    // request for 0 bytes.
    auto len = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (!::ReadFile(pipe, buffer.data(), len, &got, nullptr)) {
        DWORD code = ::GetLastError();
        // The writing end closed: the end of the stream.
        if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
        return fail(error_from_code(code));
    }
    return static_cast<std::size_t>(got);
}

Result<UniqueHandle> open_null_device(DWORD access) {
    // TRUE makes the handle inheritable, which the handle list in start_process requires.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    UniqueHandle h(::CreateFileW(null_device_path().c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return fail(last_error());
    return h;
}

Result<PROCESS_INFORMATION> start_process(ProcessStart start) {
    // The inherit list must not name a handle twice.
    std::vector<HANDLE> inherited;
    // Output and error may share one handle: {A, B, B} becomes the list {A, B}.
    for (HANDLE h : start.stdio)
        if (std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    // Declared after `inherited`, so it is destroyed first and the list never outlives the array
    // it points to.
    ProcAttributeList inherit;
    if (auto r = inherit.init(); !r) return fail(r.error());
    if (auto r = inherit.update(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                sizeof(HANDLE) * inherited.size());
        !r)
        return fail(r.error());

    STARTUPINFOEXW si{};
    // The size of the extended structure, not of the STARTUPINFOW within it, so that the attribute
    // list is read.
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = start.stdio[0];
    si.StartupInfo.hStdOutput = start.stdio[1];
    si.StartupInfo.hStdError = start.stdio[2];
    si.lpAttributeList = inherit.get();
    PROCESS_INFORMATION pi{};
    // Inheritance must be TRUE for the handle list to apply; the list then narrows it to the three
    // streams. CreateProcessW may write into the command line, so it gets the buffer of this
    // function's own copy.
    if (!::CreateProcessW(start.program.c_str(), start.command_line.data(), nullptr, nullptr, TRUE,
                          start.flags | EXTENDED_STARTUPINFO_PRESENT, start.environment,
                          start.cwd.empty() ? nullptr : start.cwd.c_str(), &si.StartupInfo, &pi))
        return fail(last_error());
    // The caller owns both the process and the thread handle and must close them.
    return pi;
}

Error error_from_code(DWORD code) {
    return Error(describe(code) + " (os error " + std::to_string(code) + ")", kind_of(code));
}

}  // namespace tarnwick::platform::win32
