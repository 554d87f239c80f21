// The agent_update tool: release choice, refusals, the busy marker and the start of the
// background download.
#include "plugins/update/mod.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "files/logging.h"
#include "plugins/results.h"
#include "plugins/update/channels.h"
#include "plugins/update/download.h"
#include "plugins/update/markers.h"
#include "plugins/update/version.h"

namespace tarnwick::update {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string NO_CHANNEL =
    "no update channel configured (platform.download_url unset) — this is a purely local install";

std::shared_ptr<spdlog::logger> log() {
    return component_logger("update");
}

// Failures leave the tool as Internal errors through here, whereas "pinned", "up_to_date" and
// "upgrading" are ordinary JSON answers with a status member.
std::unexpected<CommandError> refuse(std::string text) {
    return std::unexpected(CommandError(CommandError::Internal{std::move(text)}));
}

bool is_loopback_name(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// Only lower-case digits pass, so the caller lowers the digest first. An empty text fails on its
// length, which is how a missing digest is caught.
bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Works in two halves: everything up to the busy marker only asks and refuses, leaving nothing to
// undo but a cleared pin; once the marker is held, the download is chosen and started. Both
// parameters are taken by value because the coroutine keeps using them after its caller has
// returned.
asio::awaitable<ToolOutcome> agent_update(UpdateToolContext context, json args) {
    const auto download_url = server_config_snapshot(*context.config).platform.download_url;
    // Only the JSON boolean true forces; "true" as a string or 1 does not. The contains test comes
    // first because operator[] on a missing key would insert a null.
    const bool force = args.is_object() && args.contains("force") && args["force"] == json(true);
    const std::string current = current_release(context.target.etc);
    if (!download_url) co_return tool_error(NO_CHANNEL);

    const std::string version_url = version_document_url(*download_url);
    if (auto refusal = insecure_site_refusal(*download_url)) co_return refuse(*refusal);
    // Capturing by reference works here because version_url lives in the coroutine frame, which
    // stays suspended until the fetch has ended. The other lambdas awaited below rely on the same.
    const auto fetch_document = [&] { return fetch_json(version_url); };
    auto document = co_await run_on_own_thread(fetch_document);
    if (!document) {
        const auto& e = document.error();
        switch (e.stage) {
            case FetchError::Stage::Build:
                co_return refuse("client build failed: " + e.message);
            case FetchError::Stage::Send:
                co_return refuse("version check failed: " + e.message);
            case FetchError::Stage::Body:
                co_return refuse("bad version response: " + e.message);
        }
    }
    const std::string version = string_member(*document, "version");
    const std::string download = string_member(*document, "download");
    const std::string download_host = url_host(download);
    const std::string site_host = url_host(*download_url);
    const std::string registry_host = url_host(context.registry_base);

    if (!secure_or_loopback(download))
        co_return refuse("refusing non-https download URL: " + download);
    // The hosts are compared as whole strings, so a subdomain of the release site counts as
    // another host. The registry's host is let through as well as the site's own, and loopback is
    // exempt.
    if (!is_loopback_name(download_host) && !site_host.empty() && download_host != site_host &&
        download_host != registry_host) {
        co_return refuse(
            fmt::format("download host {} != release site {}", download_host, site_host));
    }
    // Lowered before the check, so a digest published as "AB12..." is accepted and handed on as
    // "ab12...".
    const std::string sha256 = ascii_lower(string_member(*document, "sha256"));
    if (version.empty() || download.empty()) {
        co_return refuse("release server returned no version/download");
    }
    if (!is_release_version(version)) {
        co_return refuse("release server returned an invalid version: " + version);
    }
    // Required even when the registry later supplies the tarball, since the choice between the two
    // is not made yet.
    if (!is_sha256_hex(sha256)) {
        co_return refuse(
            "release server returned no/invalid sha256 — refusing unverifiable install");
    }

    const fs::path pin_file = context.target.etc / std::string(ROLLBACK_PIN_FILE);
    const std::string pin = read_rollback_pin(context.target.etc);
    // A pin equal to the offered version falls through to the ordinary version check. With 1.4.0
    // pinned, an offer of 1.5.0 answers "pinned", while an offer of 1.4.0 goes on.
    if (!pin.empty()) {
        if (force) {
            std::error_code ec;
            fs::remove(pin_file, ec);
            log()->info("[tarnwick-agent] agent_update: force cleared rollback pin {}", pin);
        } else if (pin != version) {
            co_return json{{"status", "pinned"},
                           {"pinned_to", pin},
                           {"remote", version},
                           {"current", current},
                           {"message", pinned_message(pin)}};
        }
    }
    // Force skips the comparison, so the installed version, or an older one, can be installed
    // again.
    if (!force && !version_is_newer(version, current)) {
        co_return json{{"status", "up_to_date"}, {"current", current}, {"remote", version}};
    }

    // Judged before anything is taken or fetched: an install folder others may change would
    // let them swap what the update stages.
    const fs::path install = context.target.install;
    // File work that blocks, hence run_blocking. install_update judges the folder again later,
    // because it may change during the download.
    const auto judge_install = [&] { return install_folder_refusal(install); };
    if (auto refusal = co_await run_blocking(judge_install)) {
        log()->error("[tarnwick-agent] agent_update: {}", *refusal);
        co_return refuse(*refusal);
    }

    // Taken after the last refusal, so none of the returns above has a marker to release. No
    // return stands between here and the start of the task either; keep it so, or release the
    // marker on the new path.
    auto taken = acquire_update_busy(context.busy_marker);
    if (!taken) co_return std::unexpected(taken.error());

    const std::string registry_base = context.registry_base;
    // The registry is measured against the site's version, not the installed one: it is used only
    // when it offers something newer than the site does.
    const auto ask_registry = [&] { return check_registry(registry_base, version); };
    auto registry = co_await run_on_own_thread(ask_registry);
    // The order carries the path the marker was really made at, which may lie in a private folder
    // instead of at context.busy_marker. Integrity and url start as the site's.
    UpdateDownload order{Sha256Hex{sha256},
                         download,
                         *taken,
                         version,
                         context.target.install / std::string(UPDATE_TARBALL),
                         context.target};
    // A registry failure is only logged; the order already holds the site's release and stays as
    // it is.
    if (registry.error) {
        log()->warn(
            "[tarnwick-agent] agent_update: npm channel unusable ({}) — using the "
            "configured site",
            *registry.error);
    } else if (registry.newer) {
        log()->info(
            "[tarnwick-agent] agent_update: npm has {} (site has {}) — updating from the "
            "registry",
            registry.newer->version, version);
        // Integrity, url and version change together: the site's sha256 describes the site's
        // tarball and would not match the one from the registry.
        order.integrity = NpmIntegrity{registry.newer->integrity};
        order.url = npm_tarball_url(registry_base, registry.newer->version);
        order.version = registry.newer->version;
    }
    // Copied out before the order is moved into the task.
    const std::string remote = order.version;
    auto task = update_download_task(std::move(order));
    // Detached, so the answer goes out while the download still runs, and a later failure cannot
    // reach the caller through it.
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    co_return json{{"status", "upgrading"},
                   {"current", current},
                   {"remote", remote},
                   {"message",
                    "downloading + installing in the background — tarnwick-agent restarts "
                    "automatically, MCP reconnects in ~1 minute"}};
}

}  // namespace

// The context keeps a pointer to the configuration, so `config` must outlive it and each copy a
// tool handler holds. The download address is thus read afresh on each call.
UpdateToolContext default_update_context(const SharedConfig& config) {
    return UpdateToolContext{&config, default_install_target(), update_busy_marker_path(),
                             npm_registry_base()};
}

std::string pinned_message(std::string_view pin) {
    return fmt::format(
        "device pinned to {} by 'tarnwick rollback' — 'tarnwick rollback --clear' on the device, "
        "or force:true, overrides",
        pin);
}

ToolRoute update_tool_definition(UpdateToolContext context) {
    json force = json::object();
    force["description"] =
        "Reinstall even when up to date (repairs a broken install). Default false.";
    force["type"] = "boolean";
    // No "required" member is set: a call without arguments is valid and counts as not forced.
    json schema = json::object();
    schema["properties"] = json{{"force", std::move(force)}};
    schema["type"] = "object";
    // The handler owns its context and passes a copy to each call. The cancellation token is
    // ignored.
    ToolHandler handler = [context = std::move(context)](
                              json args, CancellationToken) -> asio::awaitable<ToolOutcome> {
        return agent_update(context, std::move(args));
    };
    return ToolRoute{
        "agent_update",
        "Check the release server for a newer tarnwick-agent and install it on this device. On a "
        "newer version (or force:true) the installer runs silently and the agent restarts — MCP "
        "disconnects briefly and reconnects ~1 minute later on the new build. Returns up_to_date "
        "when already current. Fails explicitly when no update channel is configured "
        "(platform.download_url unset).",
        std::move(schema), std::move(handler)};
}

// Copies the context into the route, so the plugin keeps its own and can be asked again.
std::vector<ToolRoute> UpdatePlugin::tool_router() const {
    std::vector<ToolRoute> routes;
    routes.push_back(update_tool_definition(context_));
    return routes;
}

}  // namespace tarnwick::update
