// POSIX asynchronous children: pipes as stream descriptors, the exit watched through a pidfd
// (or looked at on a short timer where the kernel has none), and the tree kill: the child is
// the subreaper of what it starts, so its tree stays whole while it runs; a kill stops the
// tree before it gathers it through /proc, round after round until no new process turns up,
// and remembers what it found, so that a descendant that outlived the child is still reached
// by the next kill.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async_child_internal.h"
#include "platform/posix/child_spawn.h"

namespace tarnwick::platform {

namespace asio = boost::asio;

namespace {

/// How often the exit is looked at where no pidfd can be had.
constexpr auto EXIT_POLL = std::chrono::milliseconds(20);
/// Most gathering rounds of one tree kill; a round that finds no new process ends it sooner.
constexpr int END_TREE_ROUNDS = 8;

}  // namespace

struct AsyncPipe::Impl {
    Impl(const asio::any_io_executor& executor, int fd) : stream(executor, fd) {}
    asio::posix::stream_descriptor stream;
};

void AsyncPipe::ImplDeleter::operator()(Impl* impl) const {
    delete impl;
}

asio::awaitable<Result<std::size_t>> AsyncPipe::read_some(std::span<char> buffer) {
    if (!impl_) co_return std::size_t{0};
    co_return co_await read_stream(impl_->stream, buffer, [](const boost::system::error_code& ec) {
        return ec == asio::error::eof;
    });
}

asio::awaitable<Result<void>> AsyncPipe::write_all(std::string_view bytes) {
    if (!impl_) co_return fail(Error::from_errno(EPIPE));
    co_return co_await write_stream(impl_->stream, bytes);
}

AsyncPipe async_pipe(const asio::any_io_executor& executor, Pipe pipe) {
    if (!pipe.is_open()) return AsyncPipe();
    const int fd = static_cast<int>(pipe.release());
    try {
        return AsyncPipe(new AsyncPipe::Impl(executor, fd));
    } catch (const boost::system::system_error&) {
        ::close(fd);
        return AsyncPipe();
    }
}

struct TreeWatch {
    /// Readable once the child has ended; none where the kernel has no pidfd. Used by the one
    /// wait at a time.
    std::optional<asio::posix::stream_descriptor> exit;
    /// The descendants the last kill found. Under the state's lock.
    std::vector<ProcIdentity> members;
};

AsyncChild::State::State(const asio::any_io_executor& ex, Child root)
    : executor(ex), child(std::move(root)) {}
AsyncChild::State::~State() = default;

std::shared_ptr<AsyncChild::State> make_child_state(const asio::any_io_executor& executor,
                                                    Child child) {
    auto state = std::make_shared<AsyncChild::State>(executor, std::move(child));
    state->watch = std::make_unique<TreeWatch>();
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state->child.id(), 0));
    if (pidfd >= 0) {
        try {
            state->watch->exit.emplace(executor, pidfd);
        } catch (const boost::system::system_error&) {
            ::close(pidfd);
        }
    }
#endif
    return state;
}

void end_tree_of(AsyncChild::State& state, bool force) {
    const int sig = force ? SIGKILL : SIGTERM;
    std::lock_guard lock(state.mu);
    const pid_t root = state.child.id();
    if (root <= 0) return;
    auto& members = state.watch->members;
    // Frozen before it is gathered, so that nothing of the tree forks meanwhile: a round that
    // finds no process it had not stopped yet has found them all.
    ::kill(root, SIGSTOP);
    for (int round = 0; round < END_TREE_ROUNDS; ++round) {
        auto found = running_descendants(root, members);
        bool fresh = false;
        for (const auto& m : found) {
            if (std::find(members.begin(), members.end(), m) != members.end()) continue;
            ::kill(m.pid, SIGSTOP);
            fresh = true;
        }
        members = std::move(found);
        if (!fresh) break;
    }
    ::kill(-root, sig);
    ::kill(root, sig);
    for (const auto& m : members) ::kill(m.pid, sig);
    // The request is only seen once they run again.
    ::kill(-root, SIGCONT);
    ::kill(root, SIGCONT);
    for (const auto& m : members) ::kill(m.pid, SIGCONT);
}

asio::awaitable<void> await_exit(AsyncChild::State& state,
                                 std::chrono::steady_clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    auto& exit = state.watch->exit;
    if (!exit) {
        asio::steady_timer pause(executor,
                                 std::min(until, std::chrono::steady_clock::now() + EXIT_POLL));
        co_await pause.async_wait(asio::use_awaitable);
        co_return;
    }
    asio::steady_timer timer(executor, until);
    co_await (exit->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
              timer.async_wait(asio::use_awaitable));
}

}  // namespace tarnwick::platform
