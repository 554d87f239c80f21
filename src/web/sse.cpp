// The event streams: admission, the shared feed that renders each item of a source channel once,
// the per-viewer queue between the feed and the response body, keep-alives and lag reports.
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

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "files/json_text.h"
#include "plugins/mod.h"

namespace tarnwick::web {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

/// A chunk rendered once and shared by every viewer that sends it.
using SharedChunk = std::shared_ptr<const std::string>;
using ChunkQueue = asio::experimental::concurrent_channel<void(error_code, SharedChunk)>;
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

SharedChunk shared_chunk(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

/// Queues a chunk, waiting at most SSE_SEND_TIMEOUT for room; false when the viewer is gone or
/// stalled.
asio::awaitable<bool> sse_send_chunk(ChunkQueue& queue, SharedChunk chunk) {
    if (!queue.is_open()) co_return false;
    if (queue.try_send(error_code{}, chunk)) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, SSE_SEND_TIMEOUT);
    auto sending = queue.async_send(error_code{}, std::move(chunk), use_tuple);
    auto waiting = timer.async_wait(use_tuple);
    auto outcome = co_await (std::move(sending) || std::move(waiting));
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

/// What a stream's feed hands its viewers: an item's chunk, or the number of source items the
/// feed itself missed.
struct FeedItem {
    SharedChunk chunk;
    std::uint64_t missed = 0;
};

/// The one reader of a stream's source channel while the stream has viewers: it renders each
/// item once and hands the shared chunk to every viewer through a broadcast channel of the
/// source's capacity. Rendering and copying an item per viewer made 64 viewers of large items
/// cost 64 times the work of one; a viewer now costs a pointer per item. Draining runs on the
/// runtime (posted by the source's waker, which runs on the publisher's thread), never in the
/// publisher, and never waits for a viewer: a slow viewer lags on the broadcast channel.
template <class T>
class StreamFeed : public std::enable_shared_from_this<StreamFeed<T>> {
  public:
    StreamFeed(asio::any_io_executor executor, async::BroadcastReceiver<T> source,
               std::string (*render)(T), std::size_t capacity)
        : executor_(std::move(executor)),
          source_(std::move(source)),
          render_(render),
          sender_(capacity) {}

    ~StreamFeed() {
        std::lock_guard lock(mutex_);
        source_.clear_waker();
    }

    /// A receiver of the chunks of the items published from now on.
    async::BroadcastReceiver<FeedItem> subscribe() { return sender_.subscribe(); }

    /// Starts draining the source; called once, after the feed is held by a shared pointer.
    void start() { arm(); }

  private:
    // Asks the runtime for one drain; a drain already asked for covers this wake-up too.
    void arm() {
        std::weak_ptr<StreamFeed> weak = this->weak_from_this();
        std::lock_guard lock(mutex_);
        if (!sender_open_) return;
        source_.set_waker([weak, executor = executor_] {
            auto feed = weak.lock();
            if (!feed || feed->drain_posted_.exchange(true)) return;
            asio::post(executor, [weak] {
                if (auto f = weak.lock()) f->drain();
            });
        });
    }

    void drain() {
        drain_posted_.store(false);
        {
            std::lock_guard lock(mutex_);
            for (bool more = sender_open_; more;) {
                auto received = source_.try_recv();
                switch (received.status) {
                    case async::RecvStatus::Value:
                        sender_.send(FeedItem{shared_chunk(render_(std::move(*received.value)))});
                        break;
                    case async::RecvStatus::Lagged:
                        sender_.send(FeedItem{nullptr, received.missed});
                        break;
                    case async::RecvStatus::Empty:
                        more = false;
                        break;
                    case async::RecvStatus::Closed:
                        // The viewers see the feed close once they have read what it holds.
                        sender_ = async::BroadcastSender<FeedItem>(1);
                        sender_open_ = false;
                        more = false;
                        break;
                }
            }
        }
        arm();
    }

    asio::any_io_executor executor_;
    std::mutex mutex_;  // the source receiver and the sender, between drains and the waker
    async::BroadcastReceiver<T> source_;
    std::string (*render_)(T);
    async::BroadcastSender<FeedItem> sender_;
    bool sender_open_ = true;
    std::atomic<bool> drain_posted_{false};
};

/// The live feed of one source channel of one hub, shared by the viewers of that stream; made
/// when the first viewer comes and dropped (unsubscribing from the hub) when the last one goes.
template <class T>
std::shared_ptr<StreamFeed<T>> stream_feed(const std::shared_ptr<EventBus>& hub,
                                           asio::any_io_executor executor,
                                           async::BroadcastReceiver<T> (EventBus::*subscribe)(),
                                           std::string (*render)(T), std::size_t capacity) {
    static std::mutex mutex;
    static std::vector<std::pair<std::weak_ptr<EventBus>, std::weak_ptr<StreamFeed<T>>>> feeds;
    std::lock_guard lock(mutex);
    std::erase_if(feeds, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [owner, weak] : feeds) {
        // The same hub, not merely one at the same address.
        if (owner.owner_before(hub) || hub.owner_before(owner)) continue;
        if (auto feed = weak.lock()) return feed;
    }
    auto feed = std::make_shared<StreamFeed<T>>(std::move(executor), ((*hub).*subscribe)(), render,
                                                capacity);
    feed->start();
    feeds.emplace_back(hub, feed);
    return feed;
}

/// What one stream sends for its source's items and lags.
struct StreamSettings {
    std::optional<std::string> first_chunk;
    std::chrono::steady_clock::duration keepalive;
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

/// Copies the feed into the viewer's queue with keep-alives, until the feed closes or the
/// viewer stops taking chunks.
asio::awaitable<void> sse_stream_task(async::BroadcastReceiver<FeedItem>& source, ChunkQueue& queue,
                                      StreamSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    if (settings.first_chunk)
        queue.try_send(error_code{}, shared_chunk(std::move(*settings.first_chunk)));
    const SharedChunk ping = shared_chunk(std::string(SSE_PING));
    auto next_ping = std::chrono::steady_clock::now();
    asio::steady_timer timer(executor);
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    struct WakerGuard {
        async::BroadcastReceiver<FeedItem>& source;
        ~WakerGuard() { source.clear_waker(); }
    } guard{source};
    for (;;) {
        SharedChunk chunk;
        auto received = source.try_recv();
        if (received.status == async::RecvStatus::Closed) co_return;
        if (received.status == async::RecvStatus::Value) {
            chunk = received.value->chunk ? std::move(received.value->chunk)
                                          : shared_chunk(settings.lag(received.value->missed));
        } else if (received.status == async::RecvStatus::Lagged) {
            chunk = shared_chunk(settings.lag(received.missed));
        } else if (std::chrono::steady_clock::now() >= next_ping) {
            chunk = ping;
            next_ping += settings.keepalive;
        } else {
            // Nothing to send: sleep until the feed has something or the next keep-alive.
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

/// Feeds the response body from the queue, gathering small queued chunks into one write; a
/// large chunk goes out as it is, uncopied.
asio::awaitable<void> sse_body_writer(http::HttpExchange& exchange, ChunkQueue& queue) {
    std::string batch;
    for (;;) {
        auto [ec, chunk] = co_await queue.async_receive(use_tuple);
        if (ec) co_return;
        if (chunk->size() >= WRITE_BATCH_BYTES) {
            if (!co_await exchange.stream_write(*chunk)) co_return;
            continue;
        }
        batch.assign(*chunk);
        SharedChunk held;  // a large chunk met while gathering: sent after the batch
        while (batch.size() < WRITE_BATCH_BYTES &&
               queue.try_receive([&](error_code more_ec, SharedChunk more) {
                   if (more_ec) return;
                   if (more->size() >= WRITE_BATCH_BYTES) {
                       held = std::move(more);
                   } else {
                       batch += *more;
                   }
               }) &&
               !held) {
        }
        if (!co_await exchange.stream_write(batch)) co_return;
        if (held && !co_await exchange.stream_write(*held)) co_return;
    }
}

http::ResponseHeader sse_response_header() {
    http::Response response = web_response(200, "text/event-stream", "");
    set_cache_control(response, "no-cache");
    response.set(bhttp::field::connection, "keep-alive");
    return http::ResponseHeader(std::move(response.base()));
}

template <class T>
asio::awaitable<void> run_viewer(http::HttpExchange& exchange, std::shared_ptr<StreamFeed<T>> feed,
                                 StreamSettings settings, SseViewerSlot slot) {
    auto executor = co_await asio::this_coro::executor;
    auto source = feed->subscribe();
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
    const auto token = configured_device_token(state);
    const AuthEnv env = process_auth_env();
    auto refusal = co_await check_bearer(*request.request, token, request.peer_ip, env);
    if (refusal) {
        log_answer(refusal->result_int());
        co_await exchange.respond(std::move(*refusal));
        co_return;
    }
    exchange.connection_proven();
    auto slot = sse_viewer_slot();
    if (!slot) {
        log_answer(503);
        co_await exchange.respond(
            web_response(503, "application/json", std::string(TOO_MANY_VIEWERS)));
        co_return;
    }
    log_answer(200);
    auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<EventBus>& hub = state.events;
    if (kind == StreamKind::Events) {
        StreamSettings settings{
            data_chunk(fmt::format("{{\"v\":1,\"epoch\":{}}}", state.events->epoch())),
            SSE_EVENTS_KEEPALIVE, sse_lagged_count_data};
        auto feed = stream_feed<EventEnvelope>(hub, executor, &EventBus::subscribe_events,
                                               event_item, EventBus::EVENT_CHANNEL_CAPACITY);
        co_await run_viewer(exchange, std::move(feed), std::move(settings), std::move(*slot));
    } else {
        StreamSettings settings{std::nullopt, SSE_TERM_KEEPALIVE, lag_notice};
        auto feed = stream_feed<json>(hub, executor, &EventBus::subscribe_notifications, value_item,
                                      EventBus::NOTIFICATION_CHANNEL_CAPACITY);
        co_await run_viewer(exchange, std::move(feed), std::move(settings), std::move(*slot));
    }
}

}  // namespace tarnwick::web
