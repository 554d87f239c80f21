// The proof of a release: the site's SHA-256 and the first SHA-512 entry of the registry's
// integrity text.
#include "plugins/update/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "text/base64.h"

namespace tarnwick::update {
namespace {

// Returns raw bytes, not text: 32 for SHA-256, 48 for SHA-384 and 64 for SHA-512. The length is
// passed explicitly because a digest may contain zero bytes.
std::string digest(const EVP_MD* md, std::string_view body) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(body.data(), body.size(), out, &size, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xAF gives
// "af".
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

std::string verdict(const ReleaseIntegrity& integrity, std::string_view body) {
    auto result = verify_release_integrity(integrity, body, "1.0.146");
    return result ? std::string("ok") : result.error();
}

TEST(ReleaseIntegrity, Sha256MustMatchTheBody) {
    const std::string body = "release bytes";
    EXPECT_EQ(verdict(Sha256Hex{hex(digest(EVP_sha256(), body))}, body), "ok");
    // 64 zeros have the length of a real SHA-256 in hex, so the refusal comes from the value and
    // not from the shape.
    const std::string wrong(64, '0');
    const std::string page = "<html>404</html>";
    EXPECT_EQ(verdict(Sha256Hex{wrong}, page),
              "sha256 mismatch: want " + wrong + ", got " + hex(digest(EVP_sha256(), page)));
}

TEST(ReleaseIntegrity, OnlyTheFirstSha512EntryCounts) {
    const std::string body = "release bytes";
    const std::string good = "sha512-" + base64_encode(digest(EVP_sha512(), body));
    const std::string bad = "sha512-" + base64_encode(digest(EVP_sha512(), "other"));
    const std::string sha384 = "sha384-" + base64_encode(digest(EVP_sha384(), body));
    const std::string sha256 = "sha256-" + base64_encode(digest(EVP_sha256(), body));
    // A 64-byte digest encodes to 88 characters ending in "==", so dropping two removes just the
    // padding.
    const std::string unpadded = good.substr(0, good.size() - 2);
    // Entries of other algorithms are skipped, and a newline separates as well as a space. A wrong
    // sha512 entry decides at once even with a right one after it, and an empty one is a mismatch,
    // not a missing entry.
    const struct {
        std::string integrity;
        std::string outcome;
    } cases[] = {
        {good, "ok"},
        {sha384 + " \n" + good, "ok"},
        {bad + " " + good, "sha512 mismatch for 1.0.146 — refusing unverifiable install"},
        {"sha512-", "sha512 mismatch for 1.0.146 — refusing unverifiable install"},
        {sha256 + " " + sha384,
         "npm returned no sha512 integrity for 1.0.146 — refusing unverifiable install"},
        {"", "npm returned no sha512 integrity for 1.0.146 — refusing unverifiable install"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(NpmIntegrity{c.integrity}, body), c.outcome) << c.integrity;
    EXPECT_TRUE(verdict(NpmIntegrity{unpadded}, body)
                    .starts_with("npm integrity for 1.0.146 is not base64: "));
}

TEST(ReleaseIntegrity, StreamedPiecesGiveTheWholeDigest) {
    const std::string body(100000, 'x');
    ReleaseVerifier verifier(NpmIntegrity{"sha512-" + base64_encode(digest(EVP_sha512(), body))});
    // 100000 bytes make 100 pieces of 999 and a last one of 100, which substr shortens by itself.
    // 999 is no multiple of SHA-512's 128-byte block, so pieces end inside blocks.
    for (std::size_t i = 0; i < body.size(); i += 999)
        verifier.update(std::string_view(body).substr(i, 999));
    EXPECT_TRUE(verifier.finish("1.0.146"));
}

}  // namespace
}  // namespace tarnwick::update
