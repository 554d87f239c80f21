// Test hooks: environment switches that point the agent at local fakes. They exist only in
// builds configured with test hooks; release builds ignore the environment entirely. This
// source file is the only one whose behaviour the build option changes, so a release variant
// of the agent needs nothing but its own compilation of it.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

/// True in builds that honour the test-only switches.
bool test_hooks_built_in();

/// The value of the environment variable `name` in builds with test hooks, when it is set
/// and not empty; never anything in release builds.
std::optional<std::string> test_hook_env(const char* name);

/// True in builds with test hooks when the environment variable `name` is set.
bool test_hook_enabled(const char* name);

/// Makes the system's credential store refuse every operation, so that stored secrets take
/// the protected-file path.
inline constexpr const char* TEST_HOOK_FAIL_CREDENTIAL_STORE =
    "TARNWICK_TEST_FAIL_CREDENTIAL_STORE";

/// A number of milliseconds that self-repair waits before its repair commands, a stand-in for
/// commands that take their time (at most SELF_HEAL_STEP_TIMEOUT).
inline constexpr const char* TEST_HOOK_SELF_HEAL_DELAY_MS = "TARNWICK_TEST_SELF_HEAL_DELAY_MS";

/// The folders (a list like PATH) that the system's own programs the agent starts for its own
/// use (ps, ping, tar, ...) are taken from instead of the fixed system folders, on POSIX: for
/// stand-ins. What is found there passes the rule for code all the same.
inline constexpr const char* TEST_HOOK_SYSTEM_FOLDERS = "TARNWICK_TEST_SYSTEM_FOLDERS";

}  // namespace tarnwick
