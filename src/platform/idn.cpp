// The platform-neutral part of host name conversion: the joiners URL parsing ignores are
// dropped here, so that both systems' conversions see the same name.
#include "platform/idn.h"

#include <algorithm>

#include "platform/idn_internal.h"

namespace tarnwick::platform {

namespace {

// U+200C ZERO WIDTH NON-JOINER and U+200D ZERO WIDTH JOINER in UTF-8.
constexpr std::string_view ZWNJ = "\xE2\x80\x8C";
constexpr std::string_view ZWJ = "\xE2\x80\x8D";

std::string without_joiners(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    while (!host.empty()) {
        if (host.starts_with(ZWNJ) || host.starts_with(ZWJ)) {
            host.remove_prefix(ZWNJ.size());
            continue;
        }
        out.push_back(host.front());
        host.remove_prefix(1);
    }
    return out;
}

}  // namespace

Result<std::string> host_to_ascii(std::string_view host) {
    std::string kept = without_joiners(host);
    if (kept.empty() && !host.empty()) {
        return fail("the host name holds nothing but ignored characters", ErrorKind::InvalidInput);
    }
    const bool ascii = std::all_of(kept.begin(), kept.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return kept;
    return detail::system_host_to_ascii(kept);
}

}  // namespace tarnwick::platform
