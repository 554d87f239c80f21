// Base64 through OpenSSL's block coder, with the padding checks it leaves to its callers.
#include "text/base64.h"

#include <openssl/evp.h>

namespace tarnwick {

// Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is not
// in the returned count.
std::string base64_encode(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::unexpected(
            Error("invalid length: Base64 text must be padded to a multiple "
                  "of 4 characters"));
    // Counts "=" in the last two places separately. "AA=A" therefore also gets padding 1, but the
    // loop below still reaches its "=" and refuses it at offset 2.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    // "=" may only close the text; EVP_DecodeBlock would also skip blanks, which we refuse.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::unexpected(Error("invalid character at offset " + std::to_string(i)));
    }
    // Canonical text only: the bits the padding leaves over must be zero.
    if (padding > 0) {
        static constexpr std::string_view ALPHABET =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The loop above has checked this symbol, so find always succeeds.
        const auto last = ALPHABET.find(text[text.size() - padding - 1]);
        // With "==" the last symbol carries 2 data bits and 4 spare ones, with "=" 4 and 2. "QQ=="
        // passes (Q is 16, 16 & 15 = 0); "QR==" fails (17 & 15 = 1).
        const unsigned spare_bits = padding == 2 ? 0x0F : 0x03;
        if ((last & spare_bits) != 0)
            return std::unexpected(Error("invalid last symbol: non-zero trailing bits"));
    }
    std::string bytes(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::unexpected(Error("invalid Base64 text"));
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off 2 leaves the
    // single byte "A".
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

}  // namespace tarnwick
