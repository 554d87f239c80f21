// Tunnel provisioning sequence, the tunnel file and the restart generation.
#include "remote/tunnel.h"

#include <spdlog/logger.h>

#include <atomic>

#include <fmt/format.h>

#include "async/blocking.h"
#include "files/atomic.h"
#include "files/logging.h"
#include "files/paths.h"
#include "files/text_file.h"
#include "platform/code_trust.h"
#include "remote/tunnel_api.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Runs the provisioning sequence that ends in a new tunnel file. provision_tunnel hands
// provision_tunnel_in a thread of its own, and the steps there run in a fixed order, since later
// ones need the hostname, login or tunnel id from earlier ones. Failures up to finding the tunnel
// id end the run with a text; later ones are logged or folded into the outcome text while the run
// goes on. The counter below is the one piece of state shared between runs: write_tunnel_file
// raises it and tunnel_generation reads it, and being atomic it needs no lock.
std::atomic<std::uint64_t> g_tunnel_restart_generation{0};

std::shared_ptr<spdlog::logger> log() {
    return component_logger("tunnel");
}

bool is_safe_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The hostname file's trimmed text; "" when missing or unreadable.
std::string read_hostname(const fs::path& file) {
    // A missing file and an unreadable one both become "", which is_safe_value rejects, so the
    // caller needs a single check. Trimming matters because a trailing newline is not an accepted
    // byte and would fail that check.
    auto text = read_utf8_file(file);
    if (!text) return {};
    return std::string(trim_unicode(*text));
}

// Step 7: the tunnel id from the first source that yields one.
struct TunnelIdSearch {
    // Output of the list taken before any create attempt, kept so the failure text can show what
    // existed at the start.
    std::string list_before;
    std::string create_diagnostics;
    std::optional<std::string> id;
};

// Tries the sources in order and stops at the first id: the existing list, the API, cloudflared's
// own create, then a second list. Listing first makes a repeated run reuse the tunnel of that name
// instead of creating another.
TunnelIdSearch find_tunnel_id(const TunnelEnvironment& env, const CloudflareApi& api,
                              const std::string& tunnel_name) {
    TunnelIdSearch search;
    search.list_before = run_cloudflared(env.cloudflared, cloudflared_list_args()).out;
    search.id = tunnel_id_from_list(search.list_before, tunnel_name);
    if (search.id) return search;

    // The lookup by name follows a create that gave no id for whatever reason, be it a refusal, an
    // unreachable API or an unreadable reply. If both fail, control falls through to the
    // cloudflared program.
    if (!is_blank(api.token)) {
        search.id = api_create_tunnel(api, tunnel_name);
        if (!search.id) {
            search.id = api_find_tunnel(api, tunnel_name);
            if (search.id) {
                log()->info(
                    "[tarnwick-agent] provision_tunnel: '{}' already exists — adopting it (the "
                    "API's create refusal is not a failure)",
                    tunnel_name);
            }
        }
        if (search.id) {
            log()->info(
                "[tarnwick-agent] provision_tunnel: created '{}' through the Cloudflare API (no "
                "origin certificate needed)",
                tunnel_name);
            return search;
        }
    }

    const auto create = run_cloudflared(env.cloudflared, cloudflared_create_args(tunnel_name));
    // The diagnostics are saved before the output is searched, so they are available if no later
    // source gives an id either.
    search.create_diagnostics = create_diagnostics(create);
    // Standard output is searched first and standard error only when it holds no UUID.
    search.id = find_uuid(create.out);
    if (!search.id) search.id = find_uuid(create.err);
    if (search.id) return search;

    // Last resort: the create printed no UUID, but a fresh list may still show the tunnel under
    // its name.
    search.id = tunnel_id_from_list(run_cloudflared(env.cloudflared, cloudflared_list_args()).out,
                                    tunnel_name);
    return search;
}

}  // namespace

TunnelEnvironment default_tunnel_environment() {
    TunnelEnvironment env;
    env.cloudflared = cloudflared_exe_path();
    env.tunnel_file = tunnel_yml_path();
    env.hostname_file = hostname_file_path();
    env.source = default_cloudflared_source();
    env.api_base = cloudflare_api_base();
    env.certificates = default_certificate_folders();
    env.profile_dir = user_profile_dir();
    return env;
}

bool is_safe_value(std::string_view value) {
    // The length is checked in bytes, so 253 pass and 254 do not. A leading '-' is refused because
    // the value becomes a command-line argument, where it could be read as an option.
    if (value.empty() || value.size() > SAFE_VALUE_MAX_BYTES || value.front() == '-') return false;
    for (char c : value) {
        if (!is_safe_byte(c)) return false;
    }
    return true;
}

std::string tunnel_name_for(std::string_view hostname) {
    // "pc1.example.com" gives "tarnwick-agent-pc1". Without a dot, find returns npos and substr
    // takes the whole hostname.
    return std::string(TUNNEL_NAME_PREFIX) + std::string(hostname.substr(0, hostname.find('.')));
}

std::string credentials_path(const std::optional<std::string>& profile_dir,
                             std::string_view tunnel_id) {
    const std::string file = std::string(tunnel_id) + ".json";
    if (!profile_dir) return ".cloudflared/" + file;
    // The separator is a wchar_t on Windows, hence the cast; both '\\' and '/' fit in a char. With
    // '/', profile "/home/u" and id "abc" give "/home/u/.cloudflared/abc.json".
    const char sep = static_cast<char>(fs::path::preferred_separator);
    return *profile_dir + sep + ".cloudflared" + sep + file;
}

std::string tunnel_secret_line(const std::optional<std::string>& run_token,
                               std::string_view credentials) {
    // The run token wins whenever there is one; the credentials path is then ignored, so callers
    // can compute it unconditionally.
    if (run_token) return "token: " + *run_token;
    return "credentials-file: " + std::string(credentials);
}

std::string tunnel_file_text(std::string_view tunnel_id, std::string_view secret_line,
                             std::string_view hostname, std::uint16_t port) {
    // The values are inserted without YAML quoting, so they must already be plain text. Ingress
    // rules are matched from the top: the hostname goes to the loopback port, and the last rule,
    // which has no hostname, answers 404 to the rest.
    return fmt::format(
        "tunnel: {}\n{}\nallow-remote-config: false\ningress:\n  - hostname: {}\n    service: "
        "{}\n  - service: http_status:404\n",
        tunnel_id, secret_line, hostname, "http://127.0.0.1:" + std::to_string(port));
}

Result<void> write_tunnel_file(const fs::path& target, std::string_view text) {
    // The file may hold the run token: it is written owner-only or not at all.
    if (auto r = atomic_write_private(target, text); !r) {
        return fail(r.error().with_text(
            fmt::format("could not write {} ({})", target.string(), r.error().message)));
    }
    // Raised only after the new file is in place. Raising it earlier could make a follower restart
    // on the old content, and raising it after a failed write would cause a restart for nothing.
    g_tunnel_restart_generation.fetch_add(1);
    return {};
}

std::uint64_t tunnel_generation() {
    return g_tunnel_restart_generation.load();
}

std::string tunnel_outcome_text(const std::optional<std::string>& write_error,
                                const std::optional<std::string>& remote_error,
                                std::string_view hostname) {
    // A write error takes precedence: if the remote push failed too, only the write error is
    // reported.
    if (write_error) {
        return fmt::format("FAILED: {} — the tunnel was NOT (re)configured and was left as it was",
                           *write_error);
    }
    if (!remote_error) return fmt::format("ok ({})", hostname);
    return fmt::format(
        "PARTIAL ({}): local config written, remote config NOT updated ({}) — a remote "
        "configuration OVERRIDES the local file, so verify this tunnel before trusting it",
        hostname, *remote_error);
}

std::string provision_tunnel_in(const TunnelEnvironment& env,
                                const std::optional<std::string>& download_url,
                                const std::string& api_token, std::uint16_t port) {
    if (auto r = ensure_cloudflared(env.cloudflared, download_url, env.source); !r) {
        return r.error().message;
    }
    // Must come before the first run_cloudflared call below, so that a program failing the check
    // is not started.
    if (auto trusted = platform::check_code_file(env.cloudflared); !trusted) {
        return fmt::format("cloudflared is not run: {}", trusted.error().text());
    }
    const std::string hostname = read_hostname(env.hostname_file);
    // From here on the hostname goes into command arguments, API URLs and the tunnel file, none of
    // which escape it; this check is what keeps spaces, quotes and line breaks out of them.
    if (!is_safe_value(hostname)) return std::string(HOSTNAME_INVALID_TEXT);
    if (!is_safe_value(api_token)) return std::string(TOKEN_MALFORMED_TEXT);
    const std::string tunnel_name = tunnel_name_for(hostname);
    const CloudflareApi api{env.api_base, api_token};

    // cloudflared's login takes the token on its command line only: it has no environment or
    // file form.
    if (!run_cloudflared(env.cloudflared, cloudflared_login_args(api_token)).success()) {
        return std::string(LOGIN_FAILED_TEXT);
    }
    // Has to follow the login. No result is examined here, so the run continues whatever the copy
    // did.
    copy_origin_certificate(env.certificates);

    const auto search = find_tunnel_id(env, api, tunnel_name);
    if (!search.id) {
        // Login succeeded to get here.
        return fmt::format(
            "could not determine tunnel id for '{}'. login_ok=true {} list_before={}", tunnel_name,
            search.create_diagnostics, clip_utf8(search.list_before, LIST_BEFORE_MAX_BYTES));
    }
    const std::string& tunnel_id = *search.id;

    // The API is tried first; the cloudflared route command runs only if that did not create the
    // record. Failing both only logs a warning, because the tunnel file is still worth writing.
    bool routed = !is_blank(api_token) && api_route_dns(api, tunnel_id, hostname);
    if (!routed) {
        routed = run_cloudflared(env.cloudflared, cloudflared_route_args(tunnel_name, hostname))
                     .success();
    }
    if (!routed) {
        log()->warn(
            "[tarnwick-agent] tunnel route: neither the API nor cloudflared could point '{}' at "
            "the tunnel — remote clients will get 530 until it exists",
            hostname);
    }

    // Kept rather than returned: the local file is written even when the remote push fails, and
    // the outcome text then says PARTIAL instead of ok.
    std::optional<std::string> remote_error;
    if (auto pushed = push_remote_config(api, tunnel_id, hostname, port); pushed) {
        log()->info("[tarnwick-agent] provision_tunnel: remote config update ok=true");
    } else {
        remote_error = pushed.error().message;
        log()->warn("[tarnwick-agent] provision_tunnel: remote config NOT updated: {}",
                    *remote_error);
    }

    // A missing run token does not stop the run; the tunnel file then names the credentials file
    // instead.
    const auto run_token = fetch_run_token(api, tunnel_id);
    const std::string credentials = credentials_path(env.profile_dir, tunnel_id);
    if (run_token) {
        log()->info("[tarnwick-agent] tunnel: run token minted through the API");
    } else {
        log()->warn(
            "[tarnwick-agent] tunnel: no run token from the API — falling back to "
            "credentials-file {}, which the interactive login writes",
            credentials);
    }

    const std::string text =
        tunnel_file_text(tunnel_id, tunnel_secret_line(run_token, credentials), hostname, port);
    std::optional<std::string> write_error;
    if (auto r = write_tunnel_file(env.tunnel_file, text); !r) write_error = r.error().message;
    return tunnel_outcome_text(write_error, remote_error, hostname);
}

boost::asio::awaitable<std::string> provision_tunnel(std::optional<std::string> download_url,
                                                     std::string api_token, std::uint16_t port) {
    // The closure owns its strings, so the other thread does not depend on the caller's arguments.
    // The environment is built inside it, afresh for each run.
    auto run = [download_url = std::move(download_url), api_token = std::move(api_token), port] {
        return provision_tunnel_in(default_tunnel_environment(), download_url, api_token, port);
    };
    // The cloudflared commands have no time-out of their own: not work for the blocking pool.
    co_return co_await run_on_own_thread(std::move(run));
}

}  // namespace tarnwick
