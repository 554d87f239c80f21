// For the tests that run POSIX programs (bash, cat, sleep) in a pseudo console: they run where
// bash is the integrated shell. Windows sessions run PowerShell, whose console output wine
// cannot produce; the Windows console layer has tests of its own.
#pragma once

#include <gtest/gtest.h>

#include "platform/shell.h"

/// Skips the current test where the integrated shell is not bash, saying why.
#define TARNWICK_SKIP_WITHOUT_POSIX_SHELL()                                                  \
    do {                                                                                     \
        if (::tarnwick::platform::INTEGRATED_SHELL_STYLE !=                                  \
            ::tarnwick::platform::ShellIntegrationStyle::Bash)                               \
            GTEST_SKIP() << "runs POSIX programs in a pseudo console; Windows sessions run " \
                            "PowerShell, whose console output wine cannot produce";          \
    } while (0)
