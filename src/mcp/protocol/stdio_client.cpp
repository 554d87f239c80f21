// The stdio MCP client: line framing over the child's pipes, a reader thread that routes
// responses by id, and requests raced against their time limit and their cancellation.
#include "mcp/protocol/stdio_client.h"

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_version.h"
#include "async/cancellation_asio.h"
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

    std::mutex write_mu;
    platform::Pipe input;

    std::mutex child_mu;
    std::optional<platform::Child> child;
    std::thread reader;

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

    bool write_line(const json& message) {
        const auto line = wire_text(message) + "\n";
        std::lock_guard lock(write_mu);
        return input.write_all(line).has_value();
    }

    void answer_server_request(const IncomingMessage& message) {
        // The server may ping its client; everything else it asks of us is not offered.
        json answer = {{"id", message.id}, {"jsonrpc", "2.0"}};
        if (message.method == "ping") {
            answer["result"] = json::object();
        } else {
            answer["error"] = {{"code", METHOD_NOT_FOUND}, {"message", "Method not found"}};
        }
        write_line(answer);
    }

    void take_line(std::string_view line) {
        auto parsed = parse_message(line);
        if (!parsed) return;
        auto message = classify_message(*parsed);
        if (message.kind == MessageKind::Request) {
            answer_server_request(message);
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

    void read_loop(platform::Pipe output) {
        std::string buffer;
        char chunk[65536];
        std::string reason = "connection closed";
        for (;;) {
            auto n = output.read(std::span<char>(chunk, sizeof chunk));
            if (!n || *n == 0) break;
            buffer.append(chunk, *n);
            std::size_t start = 0;
            for (auto nl = buffer.find('\n'); nl != std::string::npos;
                 nl = buffer.find('\n', start)) {
                take_line(std::string_view(buffer).substr(start, nl - start));
                start = nl + 1;
            }
            buffer.erase(0, start);
            if (buffer.size() > STDIO_MAX_LINE_BYTES) {
                reason = "message too large";
                break;
            }
        }
        fail_all(reason);
    }
};

std::expected<std::shared_ptr<StdioClient>, std::string> StdioClient::spawn(
    platform::SpawnOptions options) {
    options.stdin_mode = platform::StdioMode::Pipe;
    options.stdout_mode = platform::StdioMode::Pipe;
    auto child = platform::spawn(options);
    if (!child) return std::unexpected(child.error().message);
    std::shared_ptr<StdioClient> client(new StdioClient());
    client->pid_ = child->id();
    client->state_ = std::make_shared<State>();
    auto& state = *client->state_;
    state.input = child->take_stdin();
    auto output = child->take_stdout();
    state.child.emplace(std::move(*child));
    state.reader = std::thread([shared = client->state_, out = std::move(output)]() mutable {
        shared->read_loop(std::move(out));
    });
    return client;
}

StdioClient::~StdioClient() {
    close();
}

void StdioClient::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->child_mu);
        if (state_->child) {
            (void)state_->child->kill();
            state_->child.reset();
        }
    }
    // The killed child's pipe ends, so the reader finishes at once.
    if (state_->reader.joinable() && state_->reader.get_id() != std::this_thread::get_id()) {
        state_->reader.join();
    }
    state_->fail_all("connection closed");
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> StdioClient::request(
    std::string method, nlohmann::json params, std::chrono::milliseconds timeout,
    CancellationToken cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiter = std::make_shared<Waiter>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) co_return std::unexpected(*state_->closed);
        id = state_->next_id++;
        state_->pending.emplace(id, waiter);
    }
    json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    if (!state_->write_line(message)) {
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
    if (!state_->write_line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})) {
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
