// Helper copies of the Windows test program: a test that runs only when an environment
// variable names its role, started as a child of another test; and waiting for a process by
// its id.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/process_info.h"

namespace tarnwick::test {

/// Whether this process was started as the helper `role` (through `env`).
inline bool helper_role(const char* env, const char* role) {
    const char* value = std::getenv(env);
    return value != nullptr && std::string(value) == role;
}

/// Options that start this program as the helper test `test` (Suite.Name) in `role`.
inline platform::SpawnOptions self_helper(const std::string& test, const char* env,
                                          const char* role) {
    platform::SpawnOptions opts;
    opts.program = platform::executable_path().value().string();
    opts.args = {"--gtest_filter=" + test};
    opts.set_env(env, role);
    return opts;
}

/// Whether the process `pid` ends within `limit` (or is gone already).
inline bool process_ends_within(int pid, std::chrono::milliseconds limit) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return true;
    DWORD waited = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
    ::CloseHandle(h);
    return waited == WAIT_OBJECT_0;
}

}  // namespace tarnwick::test
