// Configuration bootstrap, device credentials and the start-up configuration loader.
#include "agent/bootstrap.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "files/atomic.h"
#include "files/startup_log.h"
#include "platform/code_rule.h"
#include "platform/code_trust.h"
#include "platform/file.h"
#include "platform/private_data.h"
#include "platform/random.h"
#include "yaml/yaml.h"

namespace tarnwick {

namespace fs = std::filesystem;

// Turns the configuration path into a loaded configuration that holds a device token and a proxy
// secret, writing the template below when no file is there. load_config is the start-up entry: it
// refuses some files outright, then hands over to load_or_init_config, which makes the file
// private, parses it, sets an unparsable one aside and saves back whatever it had to generate.
// Tokens are salvaged from a broken file by a plain line scan, since YAML parsing has already
// failed there. Privacy comes before loading, and key warnings after it, because loading may
// rewrite the file.
const std::string_view DEFAULT_CONFIG_TEMPLATE =
    R"(# tarnwick-agent configuration. Keys left out take the built-in defaults; the agent adds
# device_token and proxy_secret itself on its first start.

# The server binds the loopback address on purpose: it is reached only through the
# cloudflared tunnel (whose ingress is 127.0.0.1:18080) or from this machine. Binding 0.0.0.0
# exposed the API to the local network, where the panel's Host check can be spoofed.
server:
  host: "127.0.0.1"
  port: 18080
  name: "tarnwick-agent"

serial:
  default_baud_rate: 115200
  default_timeout_ms: 1000

# Deployment endpoints: the management console and the release site. Both are optional; this
# template sets both so that a fresh installation is not left with no console configured.
#   Set:   agent_update can fetch a release, page_view can read remote console pages, and the
#          device registers itself with the console in every cycle of its registration loop.
#   Unset (delete both keys): every tool that needs the cloud fails with an explicit error and
#          self_register_plan returns nothing, so the device never sends anything anywhere.
#          This is the pure local installation offered by the installer.
# The built-in defaults leave both unset; only this template sets them.
platform:
  console_url: "https://console.tarnwick.io"
  download_url: "https://download.tarnwick.io"

# Retention of the two append-only AI records that would otherwise grow forever:
#   - the evidence feed, DataDir\pwout (screenshots, the scripts that produced them,
#     actions.jsonl);
#   - the runs log, DataDir\runs\runs.jsonl.
# The bound is by age, not size: a size trigger fires exactly when a long operation has
# produced the most evidence, so it would destroy the newest material first. An age bound
# cannot prefer the current run's artifacts, and it is a number an operator can reason about.
# These are the compiled defaults, written out to be visible and editable; deleting this block
# or setting a field to 0 gives the same values.
retention:
  # 30 days matches the 30 days of the session audit trail (prune_stale): a month of AI
  # evidence beside a month of audit trail. A screenshot is about 100 KB to 2 MB and a
  # browser-heavy day makes a few hundred, so this holds about 4.5 GB at the top of that
  # range; lower it on a small disk.
  evidence_days: 30
  # Three times the evidence window: runs.jsonl is the index of the evidence (run_begin and
  # run_end bracket the actions and commands of one execution) and it is tiny (about 300 B a
  # record, about 11 MB a year at 50 runs a day). Dropping the index while the events it
  # names survive would be backwards.
  runs_days: 90
)";

namespace {

constexpr std::size_t CREDENTIAL_BYTES = 32;
// Generation and salvage share this length: yaml_scalar takes only values of exactly 64 hex
// digits, so changing the byte count would make tokens already in use unrecoverable from a broken
// file.
constexpr std::size_t CREDENTIAL_HEX_DIGITS = CREDENTIAL_BYTES * 2;
// Nine is the shortest length at which four bytes from each end still leave one hidden; an
// eight-byte token would be shown whole.
constexpr std::size_t MASK_MIN_LENGTH = 9;
constexpr std::size_t MASK_KEPT_BYTES = 4;

// The carriage return is in the set so that lines of a CRLF file, split at the newline alone, lose
// it as well.
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// Returns a view into `s`, so the text behind it must outlive the result. Text of nothing but
// whitespace gives an empty view; past that check the second search cannot fail.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(WHITESPACE);
    return s.substr(first, last - first + 1);
}

// Strips any mix of the given characters from both ends, not a matching pair: a value with a quote
// on one side only loses it too.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

// Plain ASCII ranges, so the answer depends neither on the locale nor on whether char is signed.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A value of blanks alone counts as absent, so a key left empty in the file gets a generated
// credential. The form of the value is not checked here: any other text is kept as it is.
bool present(const std::optional<std::string>& value) {
    return value && !trim(*value).empty();
}

// Whether the file's metadata can be read (what "the file exists" means here).
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// Serializes before touching the disk, so a configuration that cannot be serialized leaves the
// existing file as it was.
Result<void> save_config(const fs::path& path, const Config& config) {
    auto text = serialize_config(config);
    if (!text) return std::unexpected(text.error());
    return atomic_write_private(path, *text);
}

// How many names (hard links) the file at `path` has, a link there followed; 1 when it
// cannot be read (the bootstrap then says why).
std::uint64_t name_count(const fs::path& path) {
    std::error_code ec;
    const fs::path file = fs::canonical(path, ec);
    if (ec) return 1;
    auto reader = platform::system_code_entry_reader();
    if (!reader) return 1;
    auto entry = (*reader)->read(file);
    if (!entry || entry->kind != platform::CodeEntryKind::File) return 1;
    return entry->links;
}

// A UTF-8 continuation byte; masks never cut a character in two.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Each byte gives two lowercase digits, the high half first: 0x3F becomes "3f", and 32 bytes
// become 64 digits. An error of the random source is passed on, and no partial credential is
// returned.
Result<std::string> generate_credential(const RandomSource& random) {
    std::array<unsigned char, CREDENTIAL_BYTES> bytes{};
    if (auto r = random(bytes); !r) return std::unexpected(r.error());
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(CREDENTIAL_HEX_DIGITS);
    for (unsigned char b : bytes) {
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 0x0F]);
    }
    return hex;
}

// Fills in what is missing and reports it: nothing changed when both are present, `changed` alone
// when only the secret was made, and `new_token` as well when the token was. It alters `config` in
// memory only; the caller saves. After an error `config` may already hold a new token without its
// new secret, so it should be dropped, as load_or_init_config does.
Result<CredentialsUpdate> ensure_device_credentials(Config& config, const RandomSource& random) {
    auto& server = config.server;
    if (present(server.device_token)) {
        if (present(server.proxy_secret)) return CredentialsUpdate{};
        auto secret = generate_credential(random);
        if (!secret) {
            return fail(secret.error().with_text("failed to generate proxy secret: " +
                                                 secret.error().text()));
        }
        server.proxy_secret = std::move(*secret);
        return CredentialsUpdate{std::nullopt, true};
    }
    auto token = generate_credential(random);
    if (!token) {
        return fail(
            token.error().with_text("failed to generate device token: " + token.error().text()));
    }
    // Copied, not moved: the same token is handed back in the update below.
    server.device_token = *token;
    // A new token always comes with a new secret: the old one belonged to the old token.
    auto secret = generate_credential(random);
    if (!secret) {
        return fail(
            secret.error().with_text("failed to generate proxy secret: " + secret.error().text()));
    }
    server.proxy_secret = std::move(*secret);
    return CredentialsUpdate{std::move(*token), true};
}

Result<CredentialsUpdate> ensure_device_credentials(Config& config) {
    return ensure_device_credentials(config, platform::random_bytes);
}

namespace {

// The value of the last line "key: value" whose value, stripped of a trailing comment, spaces
// and quotes, `accept` takes; scanned from the end without parsing YAML.
template <typename Accept>
std::optional<std::string_view> last_scalar(std::string_view text, std::string_view key,
                                            Accept accept) {
    // `end` is one past the current line and moves up to the newline before it after each round.
    // For "a: 1\nb: 2" the first round sees "b: 2", the second "a: 1", and the scan ends when no
    // newline is left above.
    std::size_t end = text.size();
    for (;;) {
        // The test for zero matters when the text begins with a newline: `end - 1` would wrap to
        // the largest value, the search would start again from the bottom, and the loop would not
        // end.
        const auto newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        const std::string_view line = trim(text.substr(begin, end - begin));
        const auto colon = line.find(':');
        // The whole text before the first colon must equal the key, so "# device_token: x" does
        // not match. Indentation and the enclosing section are ignored, which lets the scan work
        // on a file whose structure is broken.
        if (colon != std::string_view::npos && trim(line.substr(0, colon)) == key) {
            std::string_view value = line.substr(colon + 1);
            if (auto hash = value.find('#'); hash != std::string_view::npos) {
                value = value.substr(0, hash);
            }
            value = trim_chars(trim(value), " \"'");
            // A value that is refused does not end the scan; an earlier line with the same key may
            // still hold an acceptable one.
            if (accept(value)) return value;
        }
        if (newline == std::string_view::npos) return std::nullopt;
        end = newline;
    }
}

// Whether the text of an unloadable configuration gives the device token a value (any, valid
// or not): clients may be using it.
bool names_device_token(std::string_view text) {
    // An empty value, "null" and "~" are the ways YAML writes no value, so none of them can have
    // been given to a client.
    const auto a_value = [](std::string_view value) {
        return !value.empty() && value != "null" && value != "~";
    };
    return last_scalar(text, "device_token", a_value) || last_scalar(text, "auth_token", a_value);
}

}  // namespace

// Takes only a value in the form generate_credential makes, 64 hex digits in either case, so a
// truncated or damaged token is not salvaged. The result is a copy and does not depend on `text`
// staying alive.
std::optional<std::string> yaml_scalar(std::string_view text, std::string_view key) {
    const auto credential = [](std::string_view value) {
        return value.size() == CREDENTIAL_HEX_DIGITS &&
               std::all_of(value.begin(), value.end(), is_hex_digit);
    };
    return last_scalar(text, key, credential).transform([](std::string_view value) {
        return std::string(value);
    });
}

// Replaces the last extension only: "config.yaml" becomes "config.yaml.bad" in the same folder.
fs::path quarantine_path(const fs::path& path) {
    fs::path bad = path;
    bad.replace_extension("yaml.bad");
    return bad;
}

Result<LoadedConfig> load_or_init_config(const fs::path& path, const NoticeFn& notice) {
    return load_or_init_config(path, notice, platform::replace_if_open_to_others);
}

// Four outcomes: the file loads as it is; it is created or completed with generated credentials
// and saved; it is unparsable and its token is carried into a fresh default; or an error is
// returned. `new_token` is set only when a token was generated, which load_config relies on to
// decide whether to announce one.
Result<LoadedConfig> load_or_init_config(const fs::path& path, const NoticeFn& notice,
                                         const MakePrivateFn& make_private) {
    bool found_open = false;
    // Whether an unloadable file gave the device token a value that is not one the agent
    // makes, which a token generated now replaces.
    bool held_token = false;
    if (metadata_readable(path)) {
        // The file itself, where a link at the path leads (the rule for code passed the way).
        std::error_code ec;
        fs::path file = fs::canonical(path, ec);
        if (ec) file = path;
        // Done before the file is read, and a failure ends the load, so a token is not taken into
        // use from a file that could not be made private. The result tells whether the file had to
        // be replaced, that is, whether others could open it.
        auto replaced = make_private(file);
        if (!replaced) {
            const Error& cause = replaced.error();
            return fail(cause.with_text("config.yaml could not be made private: " + cause.text()));
        }
        found_open = *replaced;
    } else {
        if (auto w = atomic_write_private(path, DEFAULT_CONFIG_TEMPLATE); !w) {
            return std::unexpected(w.error());
        }
        notice(fmt::format("  Created default config: {}", path.string()));
    }

    auto loaded = load_config_file(path);
    if (!loaded) {
        notice(fmt::format("  !! Failed to load {}: {}", path.string(), loaded.error().text()));
        notice("     Quarantining the bad file as config.yaml.bad and writing a fresh default.");
        const fs::path bad = quarantine_path(path);
        // Without the move the template still replaces the file; only the salvage is lost.
        (void)platform::rename_replace(path, bad);
        if (auto w = atomic_write_private(path, DEFAULT_CONFIG_TEMPLATE); !w) {
            return std::unexpected(w.error());
        }

        std::optional<std::string> token;
        std::optional<std::string> secret;
        if (auto old = read_text_file(bad)) {
            // Each credential is looked for by itself, so a damaged secret does not cost the
            // token. "auth_token" is a second name for the token, tried only when the first gives
            // nothing usable.
            token = yaml_scalar(*old, "device_token");
            if (!token) token = yaml_scalar(*old, "auth_token");
            // Used only together with a salvaged token; without one, both credentials are
            // generated anew further down.
            secret = yaml_scalar(*old, "proxy_secret");
            // Example: `device_token: "abc"` is too short to salvage but is a value, so this
            // becomes true and the clients are later said to need the new token. A missing or
            // empty key leaves it false.
            held_token = !token && names_device_token(*old);
        }

        // The fresh template goes through the same loader as any other file. If even that fails,
        // the error is returned rather than tried again.
        loaded = load_config_file(path);
        if (!loaded) return std::unexpected(loaded.error());
        if (token) {
            Config& config = *loaded;
            // Only the credentials are carried over; the other settings of the broken file go back
            // to the template's and remain readable only in the quarantined copy.
            config.server.device_token = std::move(token);
            if (secret) {
                config.server.proxy_secret = std::move(secret);
            } else {
                // The token is already set, so this call can generate the secret only; clients
                // keep their token.
                auto update = ensure_device_credentials(config);
                if (!update) return std::unexpected(update.error());
                if (update->changed) {
                    notice(
                        "     !! proxy_secret was missing/corrupt — generated a NEW one; gateway "
                        "/panel/ injection needs the console to re-read /api/status");
                }
            }
            if (auto w = save_config(path, config); !w) return std::unexpected(w.error());
            notice("     Recovered the previous device_token from the quarantined config.");
            LoadedConfig salvaged;
            salvaged.config = std::move(config);
            // The salvaged token is the one others may have read, so the finding stays, and
            // `new_token` stays empty because nothing changes for clients.
            salvaged.found_open = found_open;
            return salvaged;
        }
    }

    // A blank device token counts as none: only one held in an unloadable file is replaced.
    Config config = std::move(*loaded);
    auto update = ensure_device_credentials(config);
    if (!update) return std::unexpected(update.error());
    // A file that already has both credentials is not rewritten, which leaves its comments and
    // layout as the operator wrote them.
    if (update->changed) {
        if (auto w = save_config(path, config); !w) return std::unexpected(w.error());
    }
    LoadedConfig result;
    result.config = std::move(config);
    result.new_token = std::move(update->new_token);
    result.token_replaced = result.new_token.has_value() && held_token;
    // What others could read matters only when the token read there stays in use.
    result.found_open = found_open && !result.new_token;
    return result;
}

// Reports keys that have no effect, without changing or refusing anything. Text that does not
// parse, or whose root is not a mapping, gives no warnings. A misspelled `prot` under `server` is
// reported as 'server.prot'.
std::vector<std::string> config_key_warnings(std::string_view text) {
    std::vector<std::string> warnings;
    auto root = yaml::parse_document(text);
    if (!root || !root->is_mapping()) return warnings;
    for (const auto& entry : root->entries) {
        if (!entry.key.is_string()) continue;
        const std::string& section = entry.key.text;
        const auto keys = known_config_keys(section);
        if (!keys) {
            warnings.push_back(fmt::format(
                "config.yaml: unknown top-level key '{}' — IGNORED by the agent (typo? check "
                "docs; will never take effect)",
                section));
            // An unknown section is reported once; its inner keys are not listed, as there is no
            // set of known keys to compare them with.
            continue;
        }
        if (!entry.value.is_mapping()) {
            warnings.push_back(
                fmt::format("config.yaml: section '{}' is not a mapping — ignored", section));
            continue;
        }
        for (const auto& inner : entry.value.entries) {
            if (!inner.key.is_string()) continue;
            if (std::find(keys->begin(), keys->end(), inner.key.text) != keys->end()) continue;
            warnings.push_back(fmt::format(
                "config.yaml: unknown key '{}.{}' — IGNORED by the agent (typo? check docs; will "
                "never take effect)",
                section, inner.key.text));
        }
    }
    return warnings;
}

// Shows at most four bytes from each end, so a 64-digit token prints as its first four digits, an
// ellipsis and its last four. Where a cut would fall inside a UTF-8 character, the head shrinks
// and the tail starts later, so adjusting reveals less, not more. Short tokens give a fixed row of
// stars that does not tell their length.
std::string mask_token(std::string_view token) {
    if (token.size() < MASK_MIN_LENGTH) return "********";
    std::size_t head = MASK_KEPT_BYTES;
    while (head > 0 && is_continuation(token[head])) --head;
    std::size_t tail = token.size() - MASK_KEPT_BYTES;
    while (tail < token.size() && is_continuation(token[tail])) ++tail;
    return fmt::format("{}…{}", token.substr(0, head), token.substr(tail));
}

std::string open_config_warning(const fs::path& path) {
    return fmt::format(
        "WARNING: {} could be read by other accounts, so its device token may be known to "
        "them. The file is private now (a new copy with the same token, which the clients keep "
        "using). To set a new token, delete the device_token line and restart the agent; then "
        "give every client (console, MCP, panel) the new one.",
        path.string());
}

// Returns only with a usable configuration; each failure ends the process. The two checks on the
// file come before load_or_init_config because that call both reads the file and may write to it.
LoadedConfig load_config(const fs::path& path) {
    // Never read when another account wrote it or may change it (or anything on the way to
    // it): its device token, address and paths would be that account's choice.
    if (auto trusted = platform::check_code_file(path); !trusted)
        pause_before_exit(fmt::format("configuration {}: {}; {}", path.string(),
                                      trusted.error().text(), CONFIG_REFUSED_END));
    // Nor when it has a second name: what it holds would be chosen where that name lies, and
    // what the agent writes to it would reach that name too.
    if (const std::uint64_t names = name_count(path); names > 1)
        pause_before_exit(fmt::format(
            "configuration {}: the file has another name elsewhere (a hard link, {} names); {}",
            path.string(), names, CONFIG_REFUSED_END));
    auto loaded = load_or_init_config(path, [](std::string_view line) { startup_notice(line); });
    if (!loaded) {
        pause_before_exit(
            fmt::format("Failed to load {}: {}", path.string(), loaded.error().text()));
    }
    if (loaded->found_open) {
        // Once in each log; the banner says it once more on the console.
        const std::string warning = open_config_warning(path);
        startup_log("  " + warning);
        spdlog::warn("{}", warning);
    }

    // Read again from disk because the load may have replaced the file: the warnings concern what
    // it holds now. This stands before the early return below, so an ordinary start gets them too.
    // A failed read only costs the warnings.
    if (auto text = read_text_file(path)) {
        for (const auto& warning : config_key_warnings(*text)) spdlog::warn("{}", warning);
    }

    // The usual way out: the token was already there or was salvaged, so there is nothing to
    // announce.
    if (!loaded->new_token) return std::move(*loaded);
    const Config& config = loaded->config;

    startup_notice("  WARNING: no valid device_token in config — generated a NEW token.");
    // Only a token that was there can have been given to clients.
    if (loaded->token_replaced)
        startup_notice(
            "  Every client using the OLD token (console, MCP, panel) will 401 until updated.");
    auto text = serialize_config(config);
    if (!text) {
        fmt::print(stderr, "FATAL: serialize config: {}\n", text.error().text());
        exit_process(1);
    }
    // The token is in use for this run whether or not it could be saved.
    (void)atomic_write_private(path, *text);
    // Built once for both the console and the start-up log, with the token masked, so neither
    // shows it in full; the whole value is to be read from the configuration file.
    const std::string line = fmt::format("  Auth token: {}  (saved to {})",
                                         mask_token(*loaded->new_token), path.string());
    fmt::print(stdout, "{}\n", line);
    std::fflush(stdout);
    startup_log(line);
    return std::move(*loaded);
}

}  // namespace tarnwick
