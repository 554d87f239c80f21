// Whether the tests run under wine rather than on Windows itself, for the tests that wine
// cannot run.
#pragma once

namespace tarnwick::test {

/// True when this process runs under wine (never on a POSIX build).
bool running_under_wine();

}  // namespace tarnwick::test

/// Skips the current test under wine, saying why.
#define TARNWICK_SKIP_UNDER_WINE(reason)                                    \
    do {                                                                    \
        if (::tarnwick::test::running_under_wine()) GTEST_SKIP() << reason; \
    } while (0)
