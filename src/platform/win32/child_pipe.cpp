// Win32 child pipes: random names made first by the agent, open to its account alone.
#include "platform/win32/child_pipe.h"

#include <array>

#include "platform/random.h"
#include "platform/win32/access_list.h"

namespace tarnwick::platform::win32 {

namespace {

/// Size asked for each pipe; a full pipe stalls the child until it is read.
constexpr DWORD PIPE_BUFFER = 64 * 1024;

/// What CreateNamedPipeW answers when the name is someone's already: a pipe of that name
/// exists (the first-instance flag) or lets no more instances in, or its access list keeps
/// the agent out.
bool name_taken(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY;
}

}  // namespace

std::wstring child_pipe_name(std::span<const unsigned char, CHILD_PIPE_RANDOM_BYTES> random) {
    constexpr wchar_t DIGITS[] = L"0123456789abcdef";
    std::wstring name = L"\\\\.\\pipe\\tarnwick-";
    for (unsigned char byte : random) {
        name += DIGITS[byte >> 4];
        name += DIGITS[byte & 0x0f];
    }
    return name;
}

Result<std::wstring> random_child_pipe_name() {
    std::array<unsigned char, CHILD_PIPE_RANDOM_BYTES> random{};
    if (auto drawn = random_bytes(random); !drawn) return fail(drawn.error());
    return child_pipe_name(random);
}

std::wstring child_pipe_sddl(std::wstring_view user_sid) {
    return L"D:P(A;;FA;;;" + std::wstring(user_sid) + L")";
}

Result<ChildPipe> make_child_pipe(bool child_reads, const PipeNameSource& next_name) {
    auto owners = token_owners();
    if (!owners) return fail(owners.error());
    auto user = sid_text(owners->user());
    if (!user) return fail(user.error());
    auto descriptor = descriptor_from_sddl(child_pipe_sddl(*user));
    if (!descriptor) return fail(descriptor.error());
    // The agent's end is not inherited; the child's is, through its own attributes below.
    SECURITY_ATTRIBUTES own{sizeof(own), descriptor->get(), FALSE};
    const DWORD access = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    for (int attempt = 0; attempt < CHILD_PIPE_NAME_ATTEMPTS; ++attempt) {
        auto name = next_name();
        if (!name) return fail(name.error());
        // The first-instance flag fails on a name that exists, so the pipe is the agent's own;
        // one instance, so nobody adds another under it.
        UniqueHandle agent_end(::CreateNamedPipeW(
            name->c_str(), access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            PIPE_BUFFER, PIPE_BUFFER, 0, &own));
        if (!agent_end) {
            if (name_taken(::GetLastError())) continue;
            return fail(last_error());
        }
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        // The attribute rights let the child ask about its end, as some programs do.
        const DWORD rights = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES
                                         : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        UniqueHandle child_end(::CreateFileW(name->c_str(), rights, 0, &inherit, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!child_end) return fail(last_error());
        return ChildPipe{std::move(agent_end), std::move(child_end), std::move(*name)};
    }
    return fail("no free name for a child's pipe", ErrorKind::AlreadyExists);
}

}  // namespace tarnwick::platform::win32
