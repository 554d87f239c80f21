// Owner checks per second: who runs the peer of one loopback connection, among N other open
// connections of this process, asked the kernel for that one socket (socket diagnostics, what
// the agent does) against reading the kernel's whole TCP tables under /proc and finding the
// row (what it did before). The lane's cost per check is measured too: one check at a time
// through check_peer_owner from a coroutine, the full road of an accepted connection.
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "doors/owner_lane.h"
#include "platform/peer_account.h"
#include "platform/posix/sock_diag.h"
#include "platform/posix/socket_table.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tarnwick::platform::TcpConnection;

// `count` open loopback connections of this process, and the accepted end of the last one as
// the agent sees it.
struct Crowd {
    explicit Crowd(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            clients.emplace_back(io).connect(acceptor.local_endpoint());
            servers.push_back(acceptor.accept());
        }
        // Reset at the end rather than closed: no TIME-WAIT rows are left to the next run.
        for (auto* sockets : {&clients, &servers})
            for (auto& socket : *sockets) socket.set_option(asio::socket_base::linger(true, 0));
        const auto local = servers.back().local_endpoint();
        const auto remote = servers.back().remote_endpoint();
        seen = {{local.address(), local.port()}, {remote.address(), remote.port()}};
    }

    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    std::vector<tcp::socket> clients;
    std::vector<tcp::socket> servers;
    TcpConnection seen;
};

void BM_OwnerCheckSocketDiagnostics(benchmark::State& state) {
    Crowd crowd(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto uid =
            tarnwick::platform::posix::diag_socket_owner(crowd.seen.remote, crowd.seen.local);
        if (!uid || !*uid) state.SkipWithError("no owner found");
        benchmark::DoNotOptimize(uid);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OwnerCheckProcTables(benchmark::State& state) {
    Crowd crowd(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::optional<uid_t> uid;
        for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream table(name);
            uid = tarnwick::platform::posix::socket_owner_in_table(table, crowd.seen.remote,
                                                                   crowd.seen.local);
            if (uid) break;
        }
        if (!uid) state.SkipWithError("no owner found");
        benchmark::DoNotOptimize(uid);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OwnerCheckThroughTheLane(benchmark::State& state) {
    Crowd crowd(static_cast<std::size_t>(state.range(0)));
    asio::io_context runtime;
    for (auto _ : state) {
        auto verdict =
            asio::co_spawn(runtime, tarnwick::check_peer_owner(crowd.seen), asio::use_future);
        runtime.restart();
        runtime.run();
        if (verdict.get() != tarnwick::OwnerVerdict::Owner) state.SkipWithError("not the owner");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OwnerCheckSocketDiagnostics)->Arg(1)->Arg(1000)->Arg(8000);
BENCHMARK(BM_OwnerCheckProcTables)->Arg(1)->Arg(1000)->Arg(8000);
BENCHMARK(BM_OwnerCheckThroughTheLane)->Arg(1)->Arg(8000);

}  // namespace

namespace {

void BM_ListenerCheckSocketDiagnostics(benchmark::State& state) {
    Crowd crowd(1);
    const auto port = crowd.acceptor.local_endpoint().port();
    for (auto _ : state) {
        auto owner = tarnwick::platform::loopback_listener_owner(port);
        if (owner != tarnwick::platform::ListenerOwner::Owner)
            state.SkipWithError("not the owner's");
        benchmark::DoNotOptimize(owner);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ListenerCheckSocketDiagnostics);

}  // namespace
