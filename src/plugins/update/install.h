// The update's installation: a verified release tarball is unpacked into the staging folder,
// its executable staged next to the running one, and the swap script handed to the system,
// which stops the agent, swaps the executable and starts the new version.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::update {

/// Longest wait for `tar` to unpack a release.
inline constexpr std::chrono::minutes TAR_TIMEOUT{10};
/// The tarball's name in the install directory.
inline constexpr std::string_view UPDATE_TARBALL = "tarnwick-agent-update.tgz";

/// The folders an installation works in.
struct InstallTarget {
    std::filesystem::path install;
    std::filesystem::path etc;
    std::filesystem::path logs;
    std::filesystem::path components;
    std::filesystem::path scripts;
};

/// The agent's own folders.
InstallTarget default_install_target();

/// The staging folder of `install`.
std::filesystem::path staging_folder(const std::filesystem::path& install);

/// Unpacks `tarball`, stages `package/tarnwick-agent` as `tarnwick-agent.new` (with the
/// platform's executable suffix) and hands the swap script to the system; records the
/// attempt when the system took it. True when the script was launched.
boost::asio::awaitable<bool> install_update(std::filesystem::path tarball, std::string version,
                                            InstallTarget target,
                                            std::filesystem::path busy_marker);

}  // namespace tarnwick::update
