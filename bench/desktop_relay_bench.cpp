// What the relay to the desktop view costs a DevTools client per connection: one discovery
// request (GET /json/version, a new connection each, as Playwright makes them) answered by a
// stand-in view of this process's own, straight and through the relay (the peer check of the
// client, the two looks at who listens on the view's port, the answer pointed at the relay).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "plugins/playwright/desktop_relay.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view VERSION =
    R"({"Browser":"Chrome/156.0.8078.149","Protocol-Version":"1.3","webSocketDebuggerUrl":"ws://127.0.0.1:9333/devtools/browser/d9c31a1e-6dff-49be-b59b-919255101334"})";

// A view that answers every request with the version object, on a thread of its own.
class View {
  public:
    View() : thread_([this] { serve(); }) {}
    ~View() {
        stopping_ = true;
        tcp::socket wake(io_);
        boost::system::error_code ignored;
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    void serve() {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(VERSION.size()) + "\r\n\r\n" + std::string(VERSION);
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            std::string head;
            asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            asio::write(socket, asio::buffer(answer), ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// One request on a connection of its own, read to the end; false when no answer came.
bool discover(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer.starts_with("HTTP/1.1 200");
}

void BM_DiscoveryStraight(benchmark::State& state) {
    View view;
    for (auto _ : state)
        if (!discover(view.port())) state.SkipWithError("no answer");
    state.SetItemsProcessed(state.iterations());
}

void BM_DiscoveryThroughTheRelay(benchmark::State& state) {
    View view;
    asio::io_context runtime;
    auto work = asio::make_work_guard(runtime);
    std::thread worker([&] { runtime.run(); });
    auto relay = tarnwick::DesktopViewRelay::open(runtime.get_executor(), view.port());
    if (!relay) {
        state.SkipWithError("no relay");
    } else {
        for (auto _ : state)
            if (!discover((*relay)->port())) state.SkipWithError("no answer through the relay");
        asio::co_spawn(runtime, (*relay)->close(), asio::use_future).get();
    }
    state.SetItemsProcessed(state.iterations());
    work.reset();
    runtime.stop();
    worker.join();
}

BENCHMARK(BM_DiscoveryStraight)->UseRealTime();
BENCHMARK(BM_DiscoveryThroughTheRelay)->UseRealTime();

}  // namespace
