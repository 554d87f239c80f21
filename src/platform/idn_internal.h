// The system's half of host_to_ascii, one per platform.
#pragma once

#include <string>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform::detail {

/// The ASCII form of a host name that holds non-ASCII UTF-8 and no zero-width joiner, by the
/// platform's IDNA conversion.
Result<std::string> system_host_to_ascii(std::string_view host);

}  // namespace tarnwick::platform::detail
