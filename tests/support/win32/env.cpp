// Windows environment changes for tests: through the C runtime, whose copy getenv reads.
#include <stdlib.h>

#include "support/env.h"

namespace tarnwick::test {

void set_env(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

void unset_env(const std::string& name) {
    // An empty value removes the variable.
    ::_putenv_s(name.c_str(), "");
}

}  // namespace tarnwick::test
