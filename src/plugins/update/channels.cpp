// Release channels and the update check.
#include "plugins/update/channels.h"

#include <fmt/format.h>

#include "async/blocking.h"
#include "files/paths.h"
#include "http/client.h"
#include "life/test_hooks.h"
#include "plugins/update/version.h"
#include "text/text.h"

namespace tarnwick::update {

namespace {

using nlohmann::json;

// Asks the release site and the npm registry for their latest release and answers the update
// status route with the result. update_check first reads the local state and replies at once when
// no site is configured; otherwise it takes the slot's last outcome while that is fresh, or runs a
// new check on a thread of its own. A new check asks the site first, because the site's version is
// what the registry has to beat, and merge_channel_outcomes then makes one outcome of both.
// Failures travel as text in `error`, so one channel can fail while the other still yields a
// version.
std::string strip_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// Site outcome of the version document at `url`.
UpdateCheckCache check_site(const std::string& url, std::uint64_t now) {
    // Exactly one of `latest` and `error` is filled on return; the merge and the reply tell
    // success from failure by which one is empty.
    UpdateCheckCache outcome;
    outcome.checked_at = now;
    auto document = fetch_json(url);
    if (!document) {
        const auto& e = document.error();
        switch (e.stage) {
            case FetchError::Stage::Build:
                outcome.error = "client build failed: " + e.message;
                break;
            case FetchError::Stage::Send:
                outcome.error = "release server unreachable: " + e.message;
                break;
            case FetchError::Stage::Body:
                outcome.error = "bad release response: " + e.message;
                break;
        }
        return outcome;
    }
    // A document that is no object, lacks the member or holds a number there, as in {"version":
    // 2}, gives the empty text and so the error below.
    outcome.latest = string_member(*document, "version");
    if (outcome.latest.empty()) outcome.error = "release server returned no version";
    return outcome;
}

json null_or(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

// A clock before the epoch counts as 0; the bare cast would turn -1 into the largest 64-bit value.
std::uint64_t now_seconds(const UnixClock& clock) {
    const auto now = clock();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

std::string npm_registry_base() {
    // Trailing slashes go because the callers append paths that start with "/".
    if (auto base = test_hook_env("TARNWICK_TEST_NPM_REGISTRY"))
        return strip_trailing_slashes(*base);
    return "https://" + std::string(NPM_REGISTRY_HOST);
}

std::string version_document_url(std::string_view download_url) {
    return strip_trailing_slashes(download_url) + "/api/version";
}

bool secure_or_loopback(std::string_view url) {
    if (url.starts_with("https://")) return true;
    const std::string host = url_host(url);
    return url.starts_with("http://") &&
           (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

std::optional<std::string> insecure_site_refusal(std::string_view download_url) {
    // Judges the URL that check_site requests, while the message carries the text as configured.
    const std::string url = version_document_url(download_url);
    if (!http_client::url_scheme(url) || secure_or_loopback(url)) return std::nullopt;
    return "refusing non-https release site: " + std::string(download_url);
}

std::string npm_tarball_url(std::string_view registry_base, std::string_view version) {
    return fmt::format("{}/{}/-/{}-{}.tgz", registry_base, NPM_PACKAGE, NPM_PACKAGE, version);
}

std::string string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<json, FetchError> fetch_json(const std::string& url) {
    http_client::Request request;
    request.url = url;
    request.timeout = CHANNEL_TIMEOUT;
    request.max_body_bytes = MAX_DOCUMENT_BYTES;
    auto response = http_client::perform(request);
    if (!response) {
        // Each error kind other than Init counts as Send, also one that strikes after the request
        // has left.
        const auto stage = response.error().kind == http_client::ErrorKind::Init
                               ? FetchError::Stage::Build
                               : FetchError::Stage::Send;
        return std::unexpected(FetchError{stage, response.error().message});
    }
    // The status is not looked at: an HTML error page ends here as a Body error, while a JSON
    // error body is returned and fails later, when the caller misses its member.
    try {
        return json::parse(response->body);
    } catch (const json::exception& e) {
        return std::unexpected(FetchError{FetchError::Stage::Body, e.what()});
    }
}

RegistryCheck check_registry(std::string_view registry_base, std::string_view to_beat) {
    auto fail = [](std::string text) { return RegistryCheck{std::move(text), std::nullopt}; };
    const std::string base(registry_base);
    auto tags = fetch_json(fmt::format("{}/-/package/{}/dist-tags", base, NPM_PACKAGE));
    if (!tags) {
        const auto& e = tags.error();
        if (e.stage == FetchError::Stage::Build) return fail("client build failed: " + e.message);
        if (e.stage == FetchError::Stage::Send) return fail("npm unreachable: " + e.message);
        return fail("bad npm dist-tags response: " + e.message);
    }
    const std::string latest = string_member(*tags, "latest");
    // The tag goes into a version comparison and into the URL of the next request, so it has to
    // pass as a release version first.
    if (!is_release_version(latest)) return fail("npm latest is not a release version: " + latest);
    // Both members stay empty, which merge_channel_outcomes reads as "keep the site's outcome".
    if (!version_is_newer(latest, to_beat)) return {};

    auto document = fetch_json(fmt::format("{}/{}/{}", base, NPM_PACKAGE, latest));
    if (!document) {
        const auto& e = document.error();
        if (e.stage == FetchError::Stage::Build) return fail("client build failed: " + e.message);
        if (e.stage == FetchError::Stage::Send)
            return fail("npm version document unreachable: " + e.message);
        return fail("bad npm version document: " + e.message);
    }
    // value() throws on JSON that is no object, hence the test before it. A missing `dist` becomes
    // null, then an empty integrity, and ends in the error at the bottom.
    const auto dist = document->is_object() ? document->value("dist", json()) : json();
    const std::string integrity = string_member(dist, "integrity");
    // The text may list several digests: for "sha1-abc sha512-def" the second piece matches. The
    // whole text is passed on, and ReleaseVerifier picks the sha512 entry out of it again; nothing
    // is decoded here.
    for (auto piece : split_unicode_whitespace(integrity)) {
        if (piece.starts_with("sha512-")) return {std::nullopt, RegistryRelease{latest, integrity}};
    }
    return fail("npm has no sha512 integrity for " + latest);
}

UpdateCheckCache merge_channel_outcomes(const UpdateCheckCache& site, const RegistryCheck& registry,
                                        std::uint64_t now) {
    // A registry failure is dropped when the site gave a version. When both failed, the texts are
    // joined, as in "release server unreachable: timeout; npm: npm unreachable: timeout".
    if (registry.error) {
        if (!site.latest.empty()) return site;
        UpdateCheckCache merged;
        merged.checked_at = now;
        merged.error = site.error.empty() ? "npm: " + *registry.error
                                          : site.error + "; npm: " + *registry.error;
        return merged;
    }
    if (!registry.newer) return site;
    // A newer registry release also clears an error of the site, so the check counts as a success.
    return UpdateCheckCache{registry.newer->version, "", now};
}

UpdateCheckEnv default_update_check_env() {
    // Filled in the member order of UpdateCheckEnv: the first three are all paths, so the compiler
    // would not notice two of them swapped.
    return UpdateCheckEnv{etc_dir(),           logs_dir(),           update_busy_marker_path(),
                          npm_registry_base(), &update_check_slot(), system_unix_seconds};
}

boost::asio::awaitable<json> update_check(std::optional<std::string> download_url,
                                          UpdateCheckEnv env) {
    // Read on each call and kept out of the slot, so the installed version, the pin and the busy
    // state are current even when the outcome below is reused.
    const std::string current = current_release(env.etc);
    const std::string pin = read_rollback_pin(env.etc);
    const bool busy = update_busy(env.busy_marker);

    json reply = json::object();
    reply["ok"] = true;
    reply["current"] = current;
    reply["pinned_to"] = null_or(pin);
    reply["busy"] = busy;
    // Without a site the registry is not asked either, and the reply has no `error` or
    // `checked_at` member.
    if (!download_url || is_blank(*download_url)) {
        reply["channel"] = nullptr;
        reply["latest"] = nullptr;
        reply["update_available"] = false;
        reply["last_attempt"] = read_update_attempt(env.logs).value_or(json(nullptr));
        co_return reply;
    }

    const std::uint64_t now = now_seconds(env.clock);
    auto outcome = env.slot->last();
    // An outcome of second 100 is reused at 129 (age 29) and replaced at 130 (age 30). If the
    // clock went back behind it, the age counts as 0, since the unsigned subtraction would wrap to
    // a huge value.
    if (!outcome ||
        (now > outcome->checked_at ? now - outcome->checked_at : 0) >= CHECK_REUSE_SECONDS) {
        const std::string url = version_document_url(*download_url);
        const std::string registry = env.registry_base;
        const std::string configured = *download_url;
        const auto check = [&] {
            // A refusal fills `error`, so the site is not contacted. The registry is still asked,
            // with an empty version to beat.
            auto site = UpdateCheckCache{"", insecure_site_refusal(configured).value_or(""), now};
            if (site.error.empty()) site = check_site(url, now);
            return merge_channel_outcomes(site, check_registry(registry, site.latest), now);
        };
        auto merged = co_await run_on_own_thread(check);
        outcome = env.slot->remember(std::move(merged));
    }

    const bool found = outcome->error.empty();
    reply["channel"] = *download_url;
    reply["latest"] = found ? json(outcome->latest) : json(nullptr);
    // A rollback pin holds updates back: with pin 1.2.0 a latest of 1.4.0 is shown in `latest` but
    // not offered. Only a latest equal to the pin is.
    reply["update_available"] = found && version_is_newer(outcome->latest, current) &&
                                (pin.empty() || pin == outcome->latest);
    reply["error"] = null_or(outcome->error);
    // The slot keeps seconds, the reply carries milliseconds: 1700000000 becomes 1700000000000.
    reply["checked_at"] = outcome->checked_at * 1000;
    reply["last_attempt"] = read_update_attempt(env.logs).value_or(json(nullptr));
    co_return reply;
}

boost::asio::awaitable<json> update_check(std::optional<std::string> download_url) {
    auto check = update_check(std::move(download_url), default_update_check_env());
    co_return co_await std::move(check);
}

}  // namespace tarnwick::update
