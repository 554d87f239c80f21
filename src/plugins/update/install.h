// The update's installation: a verified release tarball is unpacked into the staging folder,
// its executable staged next to the running one, and the swap script handed to the system,
// which stops the agent, swaps the executable and starts the new version; the agent watches the
// script and undoes the marks of a swap that did not happen.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command-core/result.h"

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

/// Copies the packaged executable `packaged` (a regular file; a link there is refused) to
/// `staged` through a file of a fresh name beside it, created exclusively, made executable and
/// renamed into place (AtomicFileWriter::begin_fresh): whatever is at `staged` (a file with a
/// second name, a link) is replaced as a name, never opened for writing, and a folder there
/// fails the copy and stays as it is. Nothing of a failed copy stays. Blocking.
Result<void> stage_executable(const std::filesystem::path& packaged,
                              const std::filesystem::path& staged);

/// Unpacks `tarball`, stages `package/tarnwick-agent` as `tarnwick-agent.new` (with the
/// platform's executable suffix) and hands the swap script to the system; records the attempt
/// when the system took it. Then a thread of its own watches the script: when it ends with the
/// agent still running (a swap stops the agent first), nothing was swapped, so the record is
/// marked so (record_update_not_swapped) and the busy marker goes if it is still the one
/// `busy_marker` named at the hand-over. True when the script was launched.
boost::asio::awaitable<bool> install_update(std::filesystem::path tarball, std::string version,
                                            InstallTarget target,
                                            std::filesystem::path busy_marker);

}  // namespace tarnwick::update
