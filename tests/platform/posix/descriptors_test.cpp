// The descriptor limit and the spare descriptor (POSIX): the soft limit rises to the hard one,
// and a listener that has run out of descriptors still takes its waiting connections off the
// queue, one per spare, each closed at once, instead of leaving them, and all behind them,
// waiting.
#include "platform/descriptors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::platform {
namespace {

TEST(Descriptors, TheSoftLimitRisesToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(*raised, after.rlim_cur);
    EXPECT_EQ(descriptor_limit(), raised);
    EXPECT_GE(after.rlim_cur, before.rlim_cur);
    EXPECT_EQ(after.rlim_cur, after.rlim_max);
}

// Whether the peer of `client` has ended the connection within a second.
bool ended(int client) {
    pollfd watched{client, POLLIN, 0};
    if (::poll(&watched, 1, 1000) != 1) return false;
    char byte = 0;
    return ::recv(client, &byte, 1, 0) <= 0;
}

// In a forked child, whose descriptor limit it may lower without harm to the tests' other
// threads: a listener with two connections waiting, and no descriptor left to accept them.
// Exit codes tell which step failed.
int out_of_descriptors_in_child() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 10;
    int clients[2];
    for (int& client : clients) {
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return 11;
    }
    keep_spare_descriptor();
    // No descriptor below the limit is free any more.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit none_left{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &none_left) != 0) return 12;
    if (::accept(listener, nullptr, nullptr) >= 0 || errno != EMFILE) return 13;
    if (!out_of_descriptors(std::error_code(errno, std::system_category()))) return 14;
    for (const int client : clients) {
        if (!drop_waiting_connection(listener)) return 15;
        if (!ended(client)) return 16;
    }
    // Nothing waits any more.
    if (drop_waiting_connection(listener)) return 17;
    return 0;
}

TEST(Descriptors, AListenerOutOfDescriptorsStillEmptiesItsQueue) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(out_of_descriptors_in_child());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Descriptors, OnlyTheRunningOutOfDescriptorsCounts) {
    EXPECT_TRUE(out_of_descriptors(std::error_code(EMFILE, std::system_category())));
    EXPECT_TRUE(out_of_descriptors(std::make_error_code(std::errc::too_many_files_open_in_system)));
    EXPECT_FALSE(out_of_descriptors(std::error_code(ECONNABORTED, std::system_category())));
    EXPECT_FALSE(out_of_descriptors(std::error_code()));
}

}  // namespace
}  // namespace tarnwick::platform
