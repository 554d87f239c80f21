// Base64 in the standard alphabet with "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick {

/// The padded Base64 text of `bytes`.
std::string base64_encode(std::string_view bytes);

/// The bytes of a padded Base64 text; an error naming what is wrong otherwise.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tarnwick
