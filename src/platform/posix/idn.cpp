// Host name conversion through libidn2's UTF-8 entry point, which needs no locale: UTS #46
// mapping with non-transitional processing, as URL parsing does it.
#include <idn2.h>

#include <memory>

#include <fmt/format.h>

#include "platform/idn_internal.h"

namespace tarnwick::platform::detail {

namespace {

struct Idn2Free {
    void operator()(char* text) const { idn2_free(text); }
};

}  // namespace

Result<std::string> system_host_to_ascii(std::string_view host) {
    const std::string input(host);
    char* converted = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                  reinterpret_cast<uint8_t**>(&converted),
                                  IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    const std::unique_ptr<char, Idn2Free> owned(converted);
    if (rc != IDN2_OK || !owned) {
        return fail(fmt::format("the host name has no ASCII form ({})", idn2_strerror(rc)),
                    ErrorKind::InvalidInput);
    }
    return std::string(owned.get());
}

}  // namespace tarnwick::platform::detail
