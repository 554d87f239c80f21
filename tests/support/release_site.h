// A local release site and npm registry (tests/peers/release_site.mjs) on a free loopback
// port, with the routes a test gives it, and the release tarballs the update tests serve.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/node_peer.h"
#include "support/node_server.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace tarnwick::test {

class ReleaseSite {
  public:
    ReleaseSite() : server_("release_site.mjs", {prepared_dir()}) {
        if (!server_.started()) ADD_FAILURE() << "release site did not start";
    }

    /// http://127.0.0.1:<port>
    std::string base() const { return server_.url(""); }
    const std::filesystem::path& dir() const { return dir_.path(); }

    /// Replaces the routes (see release_site.mjs).
    void set_routes(const nlohmann::json& routes) {
        write_file(dir_ / "routes.json", routes.dump());
    }

    /// The paths requested so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream lines(read_file(dir_ / "requests.log"));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    void forget_requests() const { write_file(dir_ / "requests.log", ""); }

  private:
    /// The site's folder, with empty routes for the server to start with.
    std::string prepared_dir() {
        write_file(dir_ / "routes.json", "{}");
        return dir_.path().string();
    }

    TempDir dir_;
    NodeServer server_;
};

/// The digest of `bytes` by `md`.
inline std::string digest_of(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), size);
}

/// Lower-case hexadecimal SHA-256 of `bytes`.
inline std::string sha256_hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : digest_of(EVP_sha256(), bytes)) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

/// The npm integrity text "sha512-<base64>" of `bytes`.
inline std::string sha512_integrity(std::string_view bytes) {
    return "sha512-" + base64_encode(digest_of(EVP_sha512(), bytes));
}

/// Packs `executable` as package/<name> into the tarball `out` (npm's layout); false when tar
/// fails.
inline bool pack_release(const std::filesystem::path& executable, const std::string& name,
                         const std::filesystem::path& out) {
    TempDir work;
    std::filesystem::create_directories(work / "package");
    std::filesystem::copy_file(executable, work / "package" / name);
    // The fastest gzip level: the agent's executable is large.
    auto run = platform::run_capture("tar",
                                     {"--use-compress-program=gzip -1", "-cf", out.string(), "-C",
                                      work.path().string(), "package"},
                                     std::chrono::seconds(60));
    return run && run->exit_code == 0;
}

/// Offers `executable` on `site` as the release `version` of an update channel: packed as
/// package/<name> (the agent's executable name on the platform it is built for), named by
/// /api/version with its digest and served as /release.tgz. False when it could not be packed.
inline bool offer_release(ReleaseSite& site, const std::filesystem::path& executable,
                          const std::string& version, const std::string& name = "tarnwick-agent") {
    if (!pack_release(executable, name, site.dir() / "release.tgz")) return false;
    const std::string bytes = read_file(site.dir() / "release.tgz");
    nlohmann::json routes = nlohmann::json::object();
    routes["/api/version"] = {{"json",
                               {{"version", version},
                                {"download", site.base() + "/release.tgz"},
                                {"sha256", sha256_hex(bytes)}}}};
    routes["/release.tgz"] = {{"file", "release.tgz"}};
    site.set_routes(routes);
    return true;
}

/// The configuration text `config` of a test install with its update channel set to `base`;
/// unchanged when it names no channel.
inline std::string with_update_channel(std::string config, const std::string& base) {
    constexpr std::string_view NO_CHANNEL = "download_url: null";
    const auto at = config.find(NO_CHANNEL);
    if (at != std::string::npos)
        config.replace(at, NO_CHANNEL.size(), "download_url: \"" + base + "\"");
    return config;
}

}  // namespace tarnwick::test
