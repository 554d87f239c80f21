// Reads the test-only switches, in builds that have them. TARNWICK_TEST_HOOKS is defined for
// this file alone (see CMakeLists.txt).
#include "life/test_hooks.h"

#include <cstdlib>

namespace tarnwick {

namespace {

constexpr bool HOOKS = TARNWICK_TEST_HOOKS != 0;

}  // namespace

bool test_hooks_built_in() {
    return HOOKS;
}

std::optional<std::string> test_hook_env(const char* name) {
    if constexpr (!HOOKS) {
        (void)name;
        return std::nullopt;
    } else {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    }
}

bool test_hook_enabled(const char* name) {
    return test_hook_env(name).has_value();
}

}  // namespace tarnwick
