// Setting and removing environment variables of the test process, for tests of code that
// reads them.
#pragma once

#include <string>

namespace tarnwick::test {

/// Sets `name` to `value` in this process's environment. On Windows the C runtime cannot hold
/// an empty value: an empty `value` removes the variable there.
void set_env(const std::string& name, const std::string& value);

/// Removes `name` from this process's environment.
void unset_env(const std::string& name);

}  // namespace tarnwick::test
