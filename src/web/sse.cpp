// The event streams: admission, the per-viewer queue between the source channel and the
// response body, keep-alives and lag reports.
#include "web/sse.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "json_text.h"
#include "plugins/mod.h"

namespace tarnwick::web {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

using ChunkQueue = asio::experimental::concurrent_channel<void(error_code, std::string)>;
using Wakeup = asio::experimental::concurrent_channel<void(error_code)>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
/// Chunks a write gathers from the queue at most, in bytes.
constexpr std::size_t WRITE_BATCH_BYTES = 64 * 1024;
constexpr std::string_view TOO_MANY_VIEWERS =
    R"json({"error":"too many SSE viewers (max 64)","ok":false})json";

std::string data_chunk(std::string_view json_text) {
    std::string chunk;
    chunk.reserve(json_text.size() + 8);
    chunk += "data: ";
    chunk += json_text;
    chunk += "\n\n";
    return chunk;
}

/// Queues a chunk, waiting at most SSE_SEND_TIMEOUT for room; false when the viewer is gone or
/// stalled.
asio::awaitable<bool> sse_send_chunk(ChunkQueue& queue, std::string chunk) {
    if (!queue.is_open()) co_return false;
    if (queue.try_send(error_code{}, chunk)) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, SSE_SEND_TIMEOUT);
    auto sending = queue.async_send(error_code{}, std::move(chunk), use_tuple);
    auto waiting = timer.async_wait(use_tuple);
    auto outcome = co_await (std::move(sending) || std::move(waiting));
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

/// What one stream sends for its source's items and lags.
template <class T>
struct StreamSettings {
    std::optional<std::string> first_chunk;
    std::chrono::steady_clock::duration keepalive;
    std::string (*item)(T);
    std::string (*lag)(std::uint64_t);
};

std::string event_item(EventEnvelope envelope) {
    return sse_event_data(envelope);
}
std::string value_item(json value) {
    return sse_value_data(std::move(value));
}
std::string lag_notice(std::uint64_t) {
    return std::string(sse_lagged_notice());
}

/// Copies the source into the viewer's queue with keep-alives, until the source closes or the
/// viewer stops taking chunks.
template <class T>
asio::awaitable<void> sse_stream_task(async::BroadcastReceiver<T>& source, ChunkQueue& queue,
                                      StreamSettings<T> settings) {
    auto executor = co_await asio::this_coro::executor;
    if (settings.first_chunk) queue.try_send(error_code{}, std::move(*settings.first_chunk));
    auto next_ping = std::chrono::steady_clock::now();
    asio::steady_timer timer(executor);
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    struct WakerGuard {
        async::BroadcastReceiver<T>& source;
        ~WakerGuard() { source.clear_waker(); }
    } guard{source};
    for (;;) {
        std::string chunk;
        auto received = source.try_recv();
        if (received.status == async::RecvStatus::Closed) co_return;
        if (received.status == async::RecvStatus::Value) {
            chunk = settings.item(std::move(*received.value));
        } else if (received.status == async::RecvStatus::Lagged) {
            chunk = settings.lag(received.missed);
        } else if (std::chrono::steady_clock::now() >= next_ping) {
            chunk = std::string(SSE_PING);
            next_ping += settings.keepalive;
        } else {
            // Nothing to send: sleep until the source has something or the next keep-alive.
            source.set_waker([weak = std::weak_ptr<Wakeup>(wakeup)] {
                if (auto w = weak.lock()) w->try_send(error_code{});
            });
            timer.expires_at(next_ping);
            auto woken = wakeup->async_receive(use_tuple);
            auto ticked = timer.async_wait(use_tuple);
            co_await (std::move(woken) || std::move(ticked));
            continue;
        }
        if (!co_await sse_send_chunk(queue, std::move(chunk))) co_return;
    }
}

/// Feeds the response body from the queue, gathering what is queued into one write.
asio::awaitable<void> sse_body_writer(http::HttpExchange& exchange, ChunkQueue& queue) {
    for (;;) {
        auto [ec, chunk] = co_await queue.async_receive(use_tuple);
        if (ec) co_return;
        while (chunk.size() < WRITE_BATCH_BYTES &&
               queue.try_receive([&chunk](error_code more_ec, std::string more) {
                   if (!more_ec) chunk += more;
               })) {
        }
        if (!co_await exchange.stream_write(chunk)) co_return;
    }
}

http::ResponseHeader sse_response_header() {
    http::Response response = web_response(200, "text/event-stream", "");
    set_cache_control(response, "no-cache");
    response.set(bhttp::field::connection, "keep-alive");
    return http::ResponseHeader(std::move(response.base()));
}

template <class T>
asio::awaitable<void> run_viewer(http::HttpExchange& exchange, async::BroadcastReceiver<T> source,
                                 StreamSettings<T> settings, SseViewerSlot slot) {
    auto executor = co_await asio::this_coro::executor;
    ChunkQueue queue(executor, SSE_VIEWER_QUEUE);
    if (!co_await exchange.begin_stream(sse_response_header())) co_return;
    auto producing = sse_stream_task(source, queue, std::move(settings));
    auto writing = sse_body_writer(exchange, queue);
    auto departing = exchange.wait_peer_closed();
    co_await (std::move(producing) || std::move(writing) || std::move(departing));
    queue.close();
    (void)slot;
}

}  // namespace

std::atomic<int>& sse_viewers() {
    static std::atomic<int> viewers{0};
    return viewers;
}

SseViewerSlot::~SseViewerSlot() {
    if (held_) sse_viewers().fetch_sub(1);
}

std::optional<SseViewerSlot> sse_viewer_slot() {
    if (sse_viewers().fetch_add(1) >= SSE_MAX_VIEWERS) {
        sse_viewers().fetch_sub(1);
        return std::nullopt;
    }
    SseViewerSlot slot;
    slot.held_ = true;
    return slot;
}

std::string sse_event_data(const EventEnvelope& envelope) {
    json value = envelope;
    value["v"] = 1;
    return data_chunk(compact_json(value));
}

std::string sse_value_data(json value) {
    if (value.is_object()) value["v"] = 1;
    return data_chunk(compact_json(value));
}

std::string sse_lagged_count_data(std::uint64_t missed) {
    return fmt::format("data: {{\"v\":1,\"lagged\":{}}}\n\n", missed);
}

std::string_view sse_lagged_notice() {
    return "data: {\"v\":1,\"lagged\":true}\n\n";
}

asio::awaitable<void> serve_event_stream(const WebState& state, const WebRequest& request,
                                         http::HttpExchange& exchange, StreamKind kind,
                                         const AnswerLog& log_answer) {
    const auto token = server_config_snapshot(state.shared_config).server.device_token;
    const AuthEnv env = process_auth_env();
    auto refusal = co_await check_bearer(*request.request, token, request.peer_ip, env);
    if (refusal) {
        log_answer(refusal->result_int());
        co_await exchange.respond(std::move(*refusal));
        co_return;
    }
    auto slot = sse_viewer_slot();
    if (!slot) {
        log_answer(503);
        co_await exchange.respond(
            web_response(503, "application/json", std::string(TOO_MANY_VIEWERS)));
        co_return;
    }
    log_answer(200);
    if (kind == StreamKind::Events) {
        StreamSettings<EventEnvelope> settings{
            data_chunk(fmt::format("{{\"v\":1,\"epoch\":{}}}", state.events->epoch())),
            SSE_EVENTS_KEEPALIVE, event_item, sse_lagged_count_data};
        auto viewer = run_viewer(exchange, state.events->subscribe_events(), std::move(settings),
                                 std::move(*slot));
        co_await std::move(viewer);
    } else {
        StreamSettings<json> settings{std::nullopt, SSE_TERM_KEEPALIVE, value_item, lag_notice};
        auto viewer = run_viewer(exchange, state.events->subscribe_notifications(),
                                 std::move(settings), std::move(*slot));
        co_await std::move(viewer);
    }
}

}  // namespace tarnwick::web
