// The panel stage: the first look at every request the front dispatcher gets. It answers the
// public pages (root card, protected-resource metadata, preflight, the panel's page and
// assets), the event streams and the evidence routes (each after its own bearer check), and
// passes everything else on to the bearer check and the JSON API.
#pragma once

#include <functional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "web/mod.h"
#include "web/panel.h"

namespace tarnwick::web {

/// Writes the access-log line of a request with the status it was answered with.
using AnswerLog = std::function<void(unsigned status)>;

/// The request is not the panel stage's.
struct PassOn {};
/// The request was answered as a stream, its access-log line written.
struct StreamServed {};
/// The request gets no answer: its client has gone, or its connection was closed to make
/// room while it waited.
struct Unanswered {};

using PanelOutcome = std::variant<PassOn, http::Response, StreamServed, Unanswered>;

/// Whether the panel stage passes `request` on without answering it (every request for the
/// JSON API but the streams and the evidence routes, a GET of /mcp, any other method but the
/// panel's preflight); such a request needs no run of the stage.
bool panel_passes_on(const WebRequest& request);

/// Whether the panel stage answers `request` as a public page, with no check of who asks (the
/// root card, the protected-resource document, the preflight, the panel's assets and
/// redirects).
bool panel_answers_publicly(const WebRequest& request);

/// The panel stage. Streams are answered on `exchange` directly (with `log_answer` called once
/// their answer is ready); every other answer is returned for the dispatcher to send.
boost::asio::awaitable<PanelOutcome> panel_handler(const WebState& state, const WebRequest& request,
                                                   http::HttpExchange& exchange,
                                                   const AnswerLog& log_answer);

/// The `limit` newest "*.png" regular files of `folder` ({"mtime_ms","name","size"}), newest
/// first; links and anything else the screenshot route would refuse are left out.
nlohmann::json list_screenshots(const std::filesystem::path& folder, std::size_t limit);

/// True for a screenshot name the evidence route serves: letters, digits, ".", "_" and "-"
/// ending in ".png", and a plain file name.
bool is_screenshot_name(std::string_view name);

}  // namespace tarnwick::web
