// The stdio MCP client: line framing over the child's pipes, a drain on the runtime that routes
// responses by id, writes serialised by an async mutex, and requests raced against their time
// limit and their cancellation.
#include "mcp/protocol/stdio_client.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async_mutex.h"
#include "async/cancellation_asio.h"
#include "life/agent_version.h"
#include "mcp/protocol/jsonrpc.h"

namespace tarnwick::mcp::protocol {

namespace {

using nlohmann::json;
using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, json)>;

// A waiting request: the reader puts the answer (or the text of a failure, as a JSON string)
// into its one-slot channel.
struct Waiter {
    Channel channel{boost::asio::system_executor(), 1};
};

}  // namespace

struct StdioClient::State {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> pending;
    std::uint64_t next_id = 1;
    std::optional<std::string> closed;

    boost::asio::any_io_executor executor;
    /// Held for each whole line, so that lines never interleave.
    AsyncMutex write_mu;
    platform::AsyncPipe input;

    std::mutex child_mu;
    std::optional<platform::AsyncChild> child;
    platform::PipeDrain reader;

    // Touched by the reader's strand only.
    std::string buffer;
    std::string end_reason = "connection closed";

    // Ends the connection: every waiting request gets `reason`.
    void fail_all(const std::string& reason) {
        std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(mu);
            if (!closed) closed = reason;
            waiting.swap(pending);
        }
        for (auto& [id, waiter] : waiting)
            waiter->channel.try_send(boost::system::error_code{}, json(reason));
    }

    boost::asio::awaitable<bool> write_line(const json& message) {
        const auto line = wire_text(message) + "\n";
        auto guard = co_await write_mu.lock();
        const auto written = co_await input.write_all(line);
        co_return written.has_value();
    }

    static boost::asio::awaitable<void> send_answer(std::shared_ptr<State> state, json answer) {
        (void)co_await state->write_line(answer);
    }

    void answer_server_request(const std::shared_ptr<State>& self, const IncomingMessage& message) {
        // The server may ping its client; everything else it asks of us is not offered.
        json answer = {{"id", message.id}, {"jsonrpc", "2.0"}};
        if (message.method == "ping") {
            answer["result"] = json::object();
        } else {
            answer["error"] = {{"code", METHOD_NOT_FOUND}, {"message", "Method not found"}};
        }
        boost::asio::co_spawn(executor, send_answer(self, std::move(answer)),
                              boost::asio::detached);
    }

    void take_line(const std::shared_ptr<State>& self, std::string_view line) {
        auto parsed = parse_message(line);
        if (!parsed) return;
        auto message = classify_message(*parsed);
        if (message.kind == MessageKind::Request) {
            answer_server_request(self, message);
            return;
        }
        if (message.kind != MessageKind::Response || !message.id.is_number_unsigned()) return;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mu);
            auto it = pending.find(message.id.get<std::uint64_t>());
            if (it == pending.end()) return;  // a request given up on already
            waiter = std::move(it->second);
            pending.erase(it);
        }
        waiter->channel.try_send(boost::system::error_code{}, std::move(*parsed));
    }

    // One piece of the child's output; false ends the reading.
    bool take_output(const std::shared_ptr<State>& self, std::string_view piece) {
        buffer.append(piece);
        std::size_t start = 0;
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
            take_line(self, std::string_view(buffer).substr(start, nl - start));
            start = nl + 1;
        }
        buffer.erase(0, start);
        if (buffer.size() <= STDIO_MAX_LINE_BYTES) return true;
        end_reason = "message too large";
        return false;
    }
};

std::expected<std::shared_ptr<StdioClient>, std::string> StdioClient::spawn(
    const boost::asio::any_io_executor& executor, platform::SpawnOptions options) {
    options.stdin_mode = platform::StdioMode::Pipe;
    options.stdout_mode = platform::StdioMode::Pipe;
    auto child = platform::AsyncChild::spawn(executor, options);
    if (!child) return std::unexpected(child.error().message);
    std::shared_ptr<StdioClient> client(new StdioClient());
    client->pid_ = child->id();
    client->state_ = std::make_shared<State>();
    auto& state = *client->state_;
    state.executor = executor;
    state.input = child->take_stdin();
    auto output = child->take_stdout();
    state.child.emplace(std::move(*child));
    // The reader holds the state weakly: the state owns the reader.
    std::weak_ptr<State> weak = client->state_;
    state.reader = platform::PipeDrain::start(
        executor, std::move(output),
        [weak](std::string_view piece) {
            auto self = weak.lock();
            return self && self->take_output(self, piece);
        },
        [weak] {
            if (auto self = weak.lock()) self->fail_all(self->end_reason);
        });
    return client;
}

StdioClient::~StdioClient() {
    close();
}

bool StdioClient::ended() {
    if (!state_) return true;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return true;
    }
    bool exited = false;
    {
        std::lock_guard lock(state_->child_mu);
        if (!state_->child) return true;
        const auto status = state_->child->try_wait();
        exited = status && status->has_value();
    }
    // A descendant may still hold the output open after the child is gone: nothing would
    // then end the reading, so the connection is ended here.
    if (exited) close();
    return exited;
}

void StdioClient::close() {
    if (!state_) return;
    std::optional<platform::AsyncChild> child;
    {
        std::lock_guard lock(state_->child_mu);
        child.swap(state_->child);
    }
    // Whatever still holds the child's output (a descendant it left) cannot hold the reader:
    // it is stopped, not waited for.
    if (child) child->end_tree(true);
    state_->reader.stop();
    state_->fail_all("connection closed");
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> StdioClient::request(
    std::string method, nlohmann::json params, std::chrono::milliseconds timeout,
    CancellationToken cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiter = std::make_shared<Waiter>();
    std::uint64_t id = 0;
    (void)ended();  // a child seen gone closes the connection first
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) co_return std::unexpected(*state_->closed);
        id = state_->next_id++;
        state_->pending.emplace(id, waiter);
    }
    json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    const bool written = co_await state_->write_line(message);
    if (!written) {
        std::lock_guard lock(state_->mu);
        state_->pending.erase(id);
        co_return std::unexpected(std::string("connection closed"));
    }

    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto receive = waiter->channel.async_receive(boost::asio::use_awaitable);
    auto expire = timer.async_wait(boost::asio::use_awaitable);
    auto cancelled = wait_cancelled(cancel);
    auto outcome = co_await (std::move(receive) || std::move(expire) || std::move(cancelled));
    if (outcome.index() != 0) {
        {
            std::lock_guard lock(state_->mu);
            state_->pending.erase(id);
        }
        if (outcome.index() == 2) co_return std::unexpected(std::string("request cancelled"));
        co_return std::unexpected(fmt::format("request timed out after {} ms", timeout.count()));
    }
    json answer = std::move(std::get<0>(outcome));
    if (answer.is_string()) co_return std::unexpected(answer.get<std::string>());
    if (auto error = answer.find("error"); error != answer.end()) {
        const auto* text =
            error->is_object() && error->contains("message") && (*error)["message"].is_string()
                ? (*error)["message"].get_ptr<const std::string*>()
                : nullptr;
        const auto code = error->is_object() && error->contains("code") ? (*error)["code"].dump()
                                                                        : std::string("?");
        co_return std::unexpected(
            fmt::format("MCP error {}: {}", code, text ? *text : std::string("unknown error")));
    }
    auto result = answer.find("result");
    if (result == answer.end()) co_return std::unexpected(std::string("response missing result"));
    co_return std::move(*result);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> StdioClient::initialize(
    std::chrono::milliseconds timeout, CancellationToken cancel) {
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "tarnwick-agent"}, {"version", AGENT_VERSION}}},
                   {"protocolVersion", STDIO_CLIENT_PROTOCOL_VERSION}};
    auto result = co_await request("initialize", std::move(params), timeout, cancel);
    if (!result) co_return result;
    // Named, not a temporary in the co_await: g++ 12 cannot build such a temporary there.
    const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    const bool told = co_await state_->write_line(initialized);
    if (!told) {
        co_return std::unexpected(std::string("connection closed"));
    }
    co_return result;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> StdioClient::list_all_tools(
    std::chrono::milliseconds timeout, CancellationToken cancel) {
    json tools = json::array();
    std::optional<std::string> cursor;
    std::size_t pages = 0;
    do {
        // A server that hands out cursors without end is not followed forever.
        if (++pages > STDIO_MAX_TOOL_PAGES)
            co_return std::unexpected(std::string("too many pages"));
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        auto page = co_await request("tools/list", std::move(params), timeout, cancel);
        if (!page) co_return std::unexpected(std::move(page.error()));
        if (page->contains("tools") && (*page)["tools"].is_array()) {
            for (auto& tool : (*page)["tools"]) tools.push_back(std::move(tool));
        }
        cursor.reset();
        if (page->contains("nextCursor") && (*page)["nextCursor"].is_string()) {
            cursor = (*page)["nextCursor"].get<std::string>();
        }
    } while (cursor);
    co_return json{{"tools", std::move(tools)}};
}

}  // namespace tarnwick::mcp::protocol
