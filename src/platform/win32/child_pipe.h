// Named pipes for a child's standard streams whose agent end is used overlapped: each under a
// name of 128 random bits that the agent makes first, with an access list that lets the agent's
// own account alone open it, so no other account can take a name first, nor open the pipe
// between its creation and the child's open.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "command-core/result.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform::win32 {

/// Random bytes in a child pipe's name.
inline constexpr std::size_t CHILD_PIPE_RANDOM_BYTES = 16;

/// Names tried before make_child_pipe gives up: a random name is taken only by a one in 2^128
/// chance, so more than one is needed only against a broken random source.
inline constexpr int CHILD_PIPE_NAME_ATTEMPTS = 8;

/// The pipe name of `random`: "\\.\pipe\tarnwick-" and its bytes as lowercase hexadecimal
/// digits.
std::wstring child_pipe_name(std::span<const unsigned char, CHILD_PIPE_RANDOM_BYTES> random);

/// child_pipe_name of fresh random bytes.
Result<std::wstring> random_child_pipe_name();

/// The security descriptor (SDDL) of a child pipe: full access for the account `user_sid`
/// alone, nothing inherited.
std::wstring child_pipe_sddl(std::wstring_view user_sid);

/// Where make_child_pipe takes its names from, one per call.
using PipeNameSource = std::function<Result<std::wstring>()>;

/// A child pipe: the agent's end (overlapped) and the child's inheritable end.
struct ChildPipe {
    UniqueHandle agent_end;
    UniqueHandle child_end;
    std::wstring name;
};

/// Makes a pipe of one instance, the first under its name (a name that exists already, made by
/// anyone, is passed over for the next of `next_name`, at most CHILD_PIPE_NAME_ATTEMPTS), with
/// the access list of child_pipe_sddl for the agent's account, and opens the child's
/// inheritable end on it: for reading when `child_reads`, else for writing.
Result<ChildPipe> make_child_pipe(bool child_reads, const PipeNameSource& next_name);

}  // namespace tarnwick::platform::win32
