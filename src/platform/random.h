// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Fills `out` with cryptographically random bytes.
Result<void> random_bytes(std::span<unsigned char> out);

}  // namespace tarnwick::platform
