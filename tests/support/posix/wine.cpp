// POSIX builds never run under wine.
#include "support/wine.h"

namespace tarnwick::test {

bool running_under_wine() {
    return false;
}

}  // namespace tarnwick::test
