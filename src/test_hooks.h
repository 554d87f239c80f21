// Switches that only test builds compile in: a release build (tests off) answers false for
// every one of them, whatever the environment says.
#pragma once

namespace tarnwick {

/// Makes the system's credential store refuse every operation, so that stored secrets take
/// the protected-file path.
inline constexpr const char* TEST_HOOK_FAIL_CREDENTIAL_STORE =
    "TARNWICK_TEST_FAIL_CREDENTIAL_STORE";

/// True when this build has test hooks and the environment variable `name` is set.
bool test_hook_enabled(const char* name);

}  // namespace tarnwick
