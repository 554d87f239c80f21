// International host names: the ASCII form (with "xn--" labels) that name resolution and the
// HTTP client take, computed without the process locale.
#pragma once

#include <string>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform {

/// The ASCII form of a host name given as UTF-8, mapped as URL parsing maps host names:
/// case and width folded, compatibility forms and the ideographic full stop mapped
/// ("ｌｏｃａｌｈｏｓｔ" is "localhost", "bücher.de" is "xn--bcher-kva.de"), and the zero-width
/// joiners U+200C and U+200D dropped. An ASCII name comes back as it is, joiners aside. An
/// error (its text says why) when the name has no ASCII form.
Result<std::string> host_to_ascii(std::string_view host);

}  // namespace tarnwick::platform
