// How long the system has been running.
#pragma once

#include <cstdint>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Milliseconds since the system started, time spent suspended included.
Result<std::uint64_t> system_uptime_ms();

}  // namespace tarnwick::platform
