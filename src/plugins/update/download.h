// The update's download and its proof: the release tarball is streamed to a file of a fresh
// name while it is hashed, checked against the digest its channel announced (SHA-256 from the
// release site, the SHA-512 integrity entry from the npm registry), renamed to the tarball's
// name once it passed and handed to the installation; every failure up to the hand-over
// cleans up after itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "plugins/update/install.h"

namespace tarnwick::update {

/// Whole-request time-out of the release download.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{300};
/// Largest release tarball taken.
inline constexpr std::uint64_t MAX_RELEASE_BYTES = 512ull * 1024 * 1024;

/// The release site's SHA-256, 64 lower-case hexadecimal digits.
struct Sha256Hex {
    std::string hex;
};
/// The registry's Subresource Integrity text.
struct NpmIntegrity {
    std::string text;
};
using ReleaseIntegrity = std::variant<Sha256Hex, NpmIntegrity>;

/// Digests the release bytes as they arrive and checks them at the end.
class ReleaseVerifier {
  public:
    explicit ReleaseVerifier(ReleaseIntegrity integrity);
    ~ReleaseVerifier();
    ReleaseVerifier(const ReleaseVerifier&) = delete;
    ReleaseVerifier& operator=(const ReleaseVerifier&) = delete;

    /// Adds the next bytes of the body.
    void update(std::string_view bytes);
    /// Succeeds when the bytes seen match; else the failure text naming `version`.
    std::expected<void, std::string> finish(std::string_view version);

  private:
    struct Digest;
    ReleaseIntegrity integrity_;
    std::unique_ptr<Digest> digest_;
};

/// The proof for a whole body at once.
std::expected<void, std::string> verify_release_integrity(const ReleaseIntegrity& integrity,
                                                          std::string_view body,
                                                          std::string_view version);

/// What the download task gets from the tool.
struct UpdateDownload {
    ReleaseIntegrity integrity;
    std::string url;
    /// Where acquire_update_busy made the busy marker.
    std::filesystem::path busy_marker;
    std::string version;
    /// `<install>/tarnwick-agent-update.tgz`.
    std::filesystem::path tarball;
    /// Where the installation works.
    InstallTarget target;
};

/// Downloads, verifies, stores and installs one release; reports through log lines only.
/// Removes the busy marker on every failure before the swap script was handed over.
boost::asio::awaitable<void> update_download_task(UpdateDownload download);

}  // namespace tarnwick::update
