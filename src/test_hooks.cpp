// Reads the test-only switches, in builds that have them.
#include "test_hooks.h"

#include <cstdlib>

namespace tarnwick {

std::optional<std::string> test_hook_env(const char* name) {
    if constexpr (!TEST_HOOKS_ENABLED) {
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
