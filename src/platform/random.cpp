// Random names drawn from the platform's random source.
#include "platform/random.h"

#include <vector>

namespace tarnwick::platform {

Result<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> drawn(bytes);
    // A failed draw passes its error on, so no digits are ever built from unfilled bytes.
    if (auto filled = random_bytes(drawn); !filled) return std::unexpected(filled.error());
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (const unsigned char byte : drawn) {
        // The high half goes first and zeros are kept: byte 0x0a gives "0a".
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0f];
    }
    return out;
}

}  // namespace tarnwick::platform
