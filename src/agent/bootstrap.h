// Configuration bootstrap: makes sure config.yaml exists, loads, and holds the device
// credentials (creating it from the built-in template, quarantining an unloadable file while
// salvaging its token), and the start-up loader load_config built on it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/config.h"
#include "command-core/result.h"

namespace tarnwick {

/// The configuration written for a new or quarantined file.
extern const std::string_view DEFAULT_CONFIG_TEMPLATE;

/// What the bootstrap produced: the record, the device token generated in this call, whether
/// that token replaced one that clients may still use (a value that could not be salvaged from
/// a file that could not be loaded; a blank one is none), and whether the file was found open to
/// other accounts (and replaced by a private copy) while it held the device token that stays in
/// use, so that the token may be known to them.
struct LoadedConfig {
    Config config;
    std::optional<std::string> new_token;
    bool token_replaced = false;
    bool found_open = false;
};

/// Outcome of ensure_device_credentials.
struct CredentialsUpdate {
    std::optional<std::string> new_token;
    bool changed = false;
};

/// A line reporter for the bootstrap's notices.
using NoticeFn = std::function<void(std::string_view)>;

/// A source of cryptographically random bytes (injectable for tests).
using RandomSource = std::function<Result<void>(std::span<unsigned char>)>;

/// Replaces an existing file that other accounts could open by a private copy; whether it did
/// (platform::replace_if_open_to_others; injectable for tests).
using MakePrivateFn = std::function<Result<bool>(const std::filesystem::path&)>;

/// Makes the configuration at `path` exist, load, and hold a device token and a proxy secret;
/// reports each step through `notice`. A file found there that other accounts could open is
/// first replaced by a private copy with `make_private` (the file a link at `path` leads to,
/// never closed in place, so that a handle opened on it before reads nothing written after),
/// and the result says it was found open when the token it held stays in use; when that fails
/// nothing is read or written and the error says why, since the file holds the token. Every
/// file written here is private from its creation (atomic_write_private), and a write that
/// cannot be is an error. An unloadable file is moved to its quarantine name and replaced by
/// the template, keeping its device token when one can be found in it.
Result<LoadedConfig> load_or_init_config(const std::filesystem::path& path, const NoticeFn& notice,
                                         const MakePrivateFn& make_private);
Result<LoadedConfig> load_or_init_config(const std::filesystem::path& path, const NoticeFn& notice);

/// Generates what is missing: a device token (always with a fresh proxy secret) when none is
/// present, else a proxy secret when none is present. A value that is blank after trimming
/// counts as missing.
Result<CredentialsUpdate> ensure_device_credentials(Config& config);
Result<CredentialsUpdate> ensure_device_credentials(Config& config, const RandomSource& random);

/// A fresh credential: 32 random bytes as 64 lowercase hexadecimal digits.
Result<std::string> generate_credential(const RandomSource& random);

/// Finds a credential for `key` by scanning lines from the end, without parsing YAML (so it
/// works on files the reader rejects): the last line "key: value" whose value, stripped of a
/// trailing comment, spaces and quotes, is exactly 64 hexadecimal digits.
std::optional<std::string> yaml_scalar(std::string_view text, std::string_view key);

/// The quarantine name: the path with its extension replaced by "yaml.bad".
std::filesystem::path quarantine_path(const std::filesystem::path& path);

/// The warnings about top-level keys, sections and section keys the agent does not know, in
/// file order. Text that does not parse, or whose top level is not a mapping, gives none.
std::vector<std::string> config_key_warnings(std::string_view text);

/// "********" for a token shorter than 9 bytes, else its first 4 bytes, "…", its last 4.
std::string mask_token(std::string_view token);

/// Why a start stops on a configuration that fails the rule for code, after its path and why.
inline constexpr std::string_view CONFIG_REFUSED_END =
    "the agent does not start: another account could have written it";

/// The warning of a configuration that other accounts could read before it was made private:
/// its device token may be known to them, and how to set a new one.
std::string open_config_warning(const std::filesystem::path& path);

/// The start-up loader: refuses a configuration that another account owns or may change, or
/// that lies where another account may change the way to it (platform::check_code_file: a
/// missing file passes when no other account could make it), or that has a second name
/// elsewhere (a hard link); runs the bootstrap (which replaces a file others could open by a
/// private copy: open_config_warning then goes once to the start-up log and the agent log when
/// the token it held stays in use), logs unknown keys, and reports and saves a newly generated
/// device token, saying that clients of the old one get 401 only when it replaced one (a first
/// token replaces nothing). A configuration
/// that is refused, cannot be made private or cannot be loaded ends the process through the
/// fatal start-up exit ("configuration <path>: <why>; <end>").
LoadedConfig load_config(const std::filesystem::path& path);

}  // namespace tarnwick
