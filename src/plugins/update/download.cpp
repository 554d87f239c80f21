// Streaming download and release verification.
#include "plugins/update/download.h"

#include <openssl/evp.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "async/blocking.h"
#include "files/atomic.h"
#include "files/logging.h"
#include "http/client.h"
#include "plugins/update/markers.h"
#include "text/base64.h"
#include "text/text.h"

namespace tarnwick::update {

namespace fs = std::filesystem;

namespace {

// Fetches one release tarball, proves it against its announced digest and passes it to the
// installation. update_download_task drives the steps in a fixed order: fetch_release feeds each
// piece of the body to both the verifier and a fresh file, the verifier's finish judges the sum,
// and only then does the commit give the file the tarball's name for install_update to read. The
// verifier, the file writer and the failure flag live in the task and are shared with the download
// thread by reference while the task awaits it. A failure on the way drops the file and frees the
// busy marker.
std::shared_ptr<spdlog::logger> log() {
    return component_logger("update");
}

// The high half of each byte comes first: 0xaf gives "af". The digits must be lower case, as
// finish compares the text exactly with the announced one.
std::string hex_lower(const unsigned char* bytes, unsigned size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

// The error is dropped on purpose: the file may be gone already, or may never have been placed.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// Defined here so that the header needs no OpenSSL. `ok` turns false at the first failed step and
// stays so, which lets finish report a failure that update could not return.
struct ReleaseVerifier::Digest {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
    bool ok = false;
};

ReleaseVerifier::ReleaseVerifier(ReleaseIntegrity integrity)
    : integrity_(std::move(integrity)), digest_(std::make_unique<Digest>()) {
    // The kind of announced digest alone picks the algorithm, and finish relies on the same choice
    // when it compares.
    const EVP_MD* md = std::holds_alternative<Sha256Hex>(integrity_) ? EVP_sha256() : EVP_sha512();
    digest_->ok = digest_->ctx && EVP_DigestInit_ex(digest_->ctx.get(), md, nullptr) == 1;
}

// Has to stand after Digest is complete, because the unique_ptr's deleter needs the full type.
ReleaseVerifier::~ReleaseVerifier() = default;

void ReleaseVerifier::update(std::string_view bytes) {
    if (digest_->ok && EVP_DigestUpdate(digest_->ctx.get(), bytes.data(), bytes.size()) != 1)
        digest_->ok = false;
}

// To be called once, after the last update: finalizing ends the digest context, which takes no
// more data without a new init.
std::expected<void, std::string> ReleaseVerifier::finish(std::string_view version) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!digest_->ok || EVP_DigestFinal_ex(digest_->ctx.get(), md, &size) != 1) {
        return std::unexpected(std::string("digest could not be computed"));
    }
    if (const auto* sha256 = std::get_if<Sha256Hex>(&integrity_)) {
        // SHA-256 gives 32 bytes, so 64 digits are compared.
        const std::string got = hex_lower(md, size);
        if (got == sha256->hex) return {};
        return std::unexpected(fmt::format("sha256 mismatch: want {}, got {}", sha256->hex, got));
    }
    const auto& text = std::get<NpmIntegrity>(integrity_).text;
    // The first sha512 entry decides; entries of other algorithms are passed over.
    std::string_view token;
    for (auto piece : split_unicode_whitespace(text)) {
        if (piece.size() >= 7 && piece.starts_with("sha512-")) {
            token = piece;
            break;
        }
    }
    if (token.empty()) {
        return std::unexpected(fmt::format(
            "npm returned no sha512 integrity for {} — refusing unverifiable install", version));
    }
    // Skips the 7 characters of "sha512-"; the rest is the base64 of the raw digest.
    auto want = base64_decode(token.substr(7));
    if (!want) {
        return std::unexpected(
            fmt::format("npm integrity for {} is not base64: {}", version, want.error().message));
    }
    // Compared as raw bytes including the length, so a shortened entry cannot match the 64 bytes
    // of a SHA-512.
    if (*want == std::string_view(reinterpret_cast<const char*>(md), size)) return {};
    return std::unexpected(
        fmt::format("sha512 mismatch for {} — refusing unverifiable install", version));
}

std::expected<void, std::string> verify_release_integrity(const ReleaseIntegrity& integrity,
                                                          std::string_view body,
                                                          std::string_view version) {
    ReleaseVerifier verifier(integrity);
    verifier.update(body);
    return verifier.finish(version);
}

namespace {

// Streams the release into `tarball`, a file of a fresh name beside the tarball's (nothing at
// that name is opened for writing), while it is verified. Blocking.
std::expected<void, std::string> fetch_release(const UpdateDownload& download,
                                               ReleaseVerifier& verifier,
                                               std::optional<AtomicFileWriter>& tarball,
                                               bool& file_failed) {
    // `file_failed` tells the caller that the local file and not the transfer failed; the task
    // writes its download log line only when it is unset.
    auto file = AtomicFileWriter::begin_fresh(download.tarball);
    if (!file) {
        file_failed = true;
        return std::unexpected(file.error().message);
    }
    // Placed in the caller's optional, so the open file outlives this function and can be
    // committed after the check.
    tarball.emplace(std::move(*file));
    std::uint64_t received = 0;
    bool too_large = false;
    http_client::Request request;
    request.url = download.url;
    request.timeout = DOWNLOAD_TIMEOUT;
    request.on_body = [&](std::string_view bytes) {
        // Counted before the piece is used: a body of exactly 536870912 bytes (512 MiB) is taken,
        // and the piece that goes beyond is neither hashed nor written.
        received += bytes.size();
        if (received > MAX_RELEASE_BYTES) {
            too_large = true;
            return false;
        }
        verifier.update(bytes);
        if (!tarball->write(bytes)) {
            file_failed = true;
            return false;
        }
        return true;
    };
    auto response = http_client::perform(request);
    // Both flags are looked at before the response, so a transfer that the callback stopped is
    // reported by its own cause and not by what the client makes of the stop.
    if (too_large) {
        return std::unexpected(
            fmt::format("Internal error: download failed: the release is "
                        "larger than {} MiB",
                        MAX_RELEASE_BYTES / (1024 * 1024)));
    }
    if (file_failed) return std::unexpected(std::string("the tarball could not be written"));
    if (!response) {
        const bool build = response.error().kind == http_client::ErrorKind::Init;
        return std::unexpected(fmt::format("Internal error: {}: {}",
                                           build ? "client build failed" : "download failed",
                                           response.error().message));
    }
    return {};
}

}  // namespace

boost::asio::awaitable<void> update_download_task(UpdateDownload download) {
    auto verifier = std::make_shared<ReleaseVerifier>(download.integrity);
    // The tarball's fresh file until it is verified and put in place; dropped unplaced, it
    // goes.
    std::optional<AtomicFileWriter> tarball;
    bool file_failed = false;
    const auto fetch = [&] { return fetch_release(download, *verifier, tarball, file_failed); };
    auto fetched = co_await run_on_own_thread(fetch);
    // Shared by the failures up to the commit. It runs through run_blocking because it works on
    // files.
    const auto give_up = [&] {
        tarball.reset();
        release_update_busy(download.busy_marker);
        remove_quietly(download.tarball);
    };
    if (!fetched) {
        if (!file_failed) {
            log()->error("[tarnwick-agent] agent_update download failed: {}", fetched.error());
        }
        co_await run_blocking(give_up);
        co_return;
    }
    // Comes before the commit, so bytes that fail the check never appear under the tarball's name.
    if (auto verified = verifier->finish(download.version); !verified) {
        log()->error("[tarnwick-agent] agent_update integrity check failed: {} — install skipped",
                     verified.error());
        co_await run_blocking(give_up);
        co_return;
    }
    const auto place = [&] { return tarball->commit(); };
    if (auto placed = co_await run_blocking(place); !placed) {
        co_await run_blocking(give_up);
        co_return;
    }
    // The writer is done once the file is placed; it is let go before the installation opens the
    // tarball.
    tarball.reset();
    auto install =
        install_update(download.tarball, download.version, download.target, download.busy_marker);
    const bool launched = co_await std::move(install);
    // After a successful launch nothing is cleaned here: the busy marker then belongs to the swap
    // script and the watch over it. A failed one may have left a staged executable, so that goes
    // too; the tarball may be gone already, as staging removes it after unpacking.
    if (!launched) {
        const auto clean_up = [&] {
            clear_staged_update(download.target.install);
            release_update_busy(download.busy_marker);
            remove_quietly(download.tarball);
        };
        co_await run_blocking(clean_up);
    }
}

}  // namespace tarnwick::update
