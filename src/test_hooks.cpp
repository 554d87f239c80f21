// Test-only switches, compiled in when TARNWICK_TEST_HOOKS is defined.
#include "test_hooks.h"

#include <cstdlib>

namespace tarnwick {

bool test_hook_enabled([[maybe_unused]] const char* name) {
#ifdef TARNWICK_TEST_HOOKS
    return std::getenv(name) != nullptr;
#else
    return false;
#endif
}

}  // namespace tarnwick
