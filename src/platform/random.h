// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Fills `out` with cryptographically random bytes.
Result<void> random_bytes(std::span<unsigned char> out);

/// `bytes` random bytes as lower-case hexadecimal digits (twice as many).
Result<std::string> random_hex(std::size_t bytes);

}  // namespace tarnwick::platform
