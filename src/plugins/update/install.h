// The update's installation: a verified release tarball is unpacked into a staging folder the
// installation has just made itself, its executable staged next to the running one, and the
// swap script handed to the system, which stops the agent, swaps the executable and starts the
// new version; the agent watches the script and undoes the marks of a swap that did not happen.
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

/// Why an update may not be installed into the install folder `install`, none when it may. The
/// folder is judged as the start judges it (the rule for code, as a folder entries are looked up
/// in: no other account may change it or add to it, nor anything on the way to it), and one
/// that fails is refused, not closed, since what another account put in it meanwhile would
/// stay: "install folder <install>: <why>; the update is refused: make the folder the agent's
/// own and closed to other accounts, then update again". Blocking file work.
std::optional<std::string> install_folder_refusal(const std::filesystem::path& install);

/// Copies the packaged executable `packaged` (a regular file; a link there is refused) to
/// `staged` through a file of a fresh name beside it, created exclusively, made executable and
/// renamed into place (AtomicFileWriter::begin_fresh): whatever is at `staged` (a file with a
/// second name, a link) is replaced as a name, never opened for writing, and a folder there
/// fails the copy and stays as it is. Nothing of a failed copy stays. Blocking.
Result<void> stage_executable(const std::filesystem::path& packaged,
                              const std::filesystem::path& staged);

/// Judges the install folder (install_folder_refusal), makes the staging folder anew (what an
/// earlier update left there, whoever made it, is taken away whole as itself, else the
/// installation fails; then the folder is made exclusively, owner-only from its creation),
/// unpacks `tarball` into it (the extracted files the agent's own), stages
/// `package/tarnwick-agent` as `tarnwick-agent.new` (with the platform's executable suffix)
/// once it passes the rule for code with one name only, judges the install folder again and
/// hands the swap script to the system; records the attempt when the system took it. Then a
/// thread of its own watches the script: when it ends with the agent still running (a swap
/// stops the agent first), nothing was swapped, so the record is marked so
/// (record_update_not_swapped) and the busy marker goes if it is still the one `busy_marker`
/// named at the hand-over. True when the script was launched. Every refusal is logged.
boost::asio::awaitable<bool> install_update(std::filesystem::path tarball, std::string version,
                                            InstallTarget target,
                                            std::filesystem::path busy_marker);

}  // namespace tarnwick::update
