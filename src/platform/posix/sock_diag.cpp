// Socket diagnostics over netlink: an exact lookup of one TCP socket by its four-tuple (the
// kernel finds it in its connection hash, as it would for an arriving packet), and a dump of
// the listening sockets alone (the kernel walks only its listener hash), each IPv6 one with
// its IPV6_V6ONLY option among the attributes after it.
#include "platform/posix/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace tarnwick::platform::posix {

namespace {

// The kernel's number for a listening TCP socket.
constexpr unsigned LISTEN_STATE = 10;
constexpr std::uint32_t ALL_STATES = 0xFFFFFFFFu;
// The kernel answers a query before the send returns; the limit only guards against a kernel
// that never does.
constexpr long REPLY_WAIT_MS = 1000;
// Room for a batch of dump messages (each about 100 bytes).
constexpr std::size_t RECEIVE_BYTES = 32 * 1024;

struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Both ends of a connection in the form the kernel matches: IPv4 when both are IPv4 (or
// IPv4-mapped), else IPv6.
struct Ends {
    std::uint8_t family = AF_INET;
    std::array<unsigned char, 16> own{};
    std::array<unsigned char, 16> far{};
};

bool mapped_v4(const std::array<unsigned char, 16>& bytes) {
    static constexpr unsigned char PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes.data(), PREFIX, sizeof PREFIX) == 0;
}

Ends ends_of(const TcpEndpoint& own, const TcpEndpoint& far) {
    Ends ends;
    ends.own = ipv6_form(own.address);
    ends.far = ipv6_form(far.address);
    ends.family = mapped_v4(ends.own) && mapped_v4(ends.far) ? AF_INET : AF_INET6;
    return ends;
}

// Writes `bytes` (in IPv6 form) into a request's address words as `family` reads them.
void put_address(__be32 (&words)[4], const std::array<unsigned char, 16>& bytes,
                 std::uint8_t family) {
    std::memset(words, 0, sizeof words);
    if (family == AF_INET)
        std::memcpy(words, bytes.data() + 12, 4);
    else
        std::memcpy(words, bytes.data(), 16);
}

// A reply's address words in IPv6 form.
std::array<unsigned char, 16> address_of(const __be32 (&words)[4], std::uint8_t family) {
    std::array<unsigned char, 16> bytes{};
    if (family == AF_INET) {
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + 12, words, 4);
    } else {
        std::memcpy(bytes.data(), words, 16);
    }
    return bytes;
}

// The attributes after a reply's inet_diag_msg.
std::span<const unsigned char> attributes_of(const nlmsghdr* message) {
    constexpr std::size_t START = NLMSG_SPACE(sizeof(inet_diag_msg));
    if (message->nlmsg_len <= START) return {};
    return {reinterpret_cast<const unsigned char*>(message) + START, message->nlmsg_len - START};
}

std::expected<unique_fd, int> open_diag_socket() {
    unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::unexpected(errno);
    timeval wait{};
    wait.tv_sec = REPLY_WAIT_MS / 1000;
    wait.tv_usec = (REPLY_WAIT_MS % 1000) * 1000;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

std::expected<void, int> send_query(int fd, const Query& query) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(fd, &query, sizeof query, 0,
                                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent == static_cast<ssize_t>(sizeof query)) return {};
        if (sent < 0 && errno == EINTR) continue;
        return std::unexpected(sent < 0 ? errno : EIO);
    }
}

// One datagram of replies; its length, or the errno of the failure.
std::expected<std::size_t, int> receive(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        return std::unexpected(errno);
    }
}

Query make_query(std::uint8_t family, std::uint16_t flags, std::uint32_t states,
                 std::uint32_t sequence) {
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    query.header.nlmsg_seq = sequence;
    query.request.sdiag_family = family;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = states;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return query;
}

}  // namespace

std::expected<std::optional<uid_t>, int> diag_socket_owner(const TcpEndpoint& own,
                                                           const TcpEndpoint& far) {
    auto fd = open_diag_socket();
    if (!fd) return std::unexpected(fd.error());
    const Ends ends = ends_of(own, far);
    // The request's source is the socket's own end, as the kernel's lookup of an arriving
    // packet addressed to it.
    Query query = make_query(ends.family, 0, ALL_STATES, 1);
    query.request.id.idiag_sport = htons(own.port);
    query.request.id.idiag_dport = htons(far.port);
    put_address(query.request.id.idiag_src, ends.own, ends.family);
    put_address(query.request.id.idiag_dst, ends.far, ends.family);
    if (auto sent = send_query(fd->get(), query); !sent) return std::unexpected(sent.error());

    alignas(nlmsghdr) std::array<char, 4096> buffer;
    auto got = receive(fd->get(), buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    auto length = static_cast<int>(*got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            if (error->error == -ENOENT) return std::nullopt;
            return std::unexpected(error->error < 0 ? -error->error : EIO);
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The kernel's lookup falls back to a listener of the own end's port: only the
        // connection itself, held by a process, answers.
        if (found->idiag_state == LISTEN_STATE || found->idiag_inode == 0) return std::nullopt;
        if (ntohs(found->id.idiag_sport) != own.port || ntohs(found->id.idiag_dport) != far.port ||
            address_of(found->id.idiag_src, found->idiag_family) != ends.own ||
            address_of(found->id.idiag_dst, found->idiag_family) != ends.far)
            return std::nullopt;
        return found->idiag_uid;
    }
    return std::nullopt;
}

std::expected<std::vector<uid_t>, int> diag_listener_owners(
    std::uint16_t port, const boost::asio::ip::address& address) {
    std::vector<uid_t> owners;
    alignas(nlmsghdr) std::array<char, RECEIVE_BYTES> buffer;
    std::uint32_t sequence = 0;
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        auto fd = open_diag_socket();
        if (!fd) return std::unexpected(fd.error());
        const Query query = make_query(family, NLM_F_DUMP, 1u << LISTEN_STATE, ++sequence);
        if (auto sent = send_query(fd->get(), query); !sent) return std::unexpected(sent.error());
        for (bool done = false; !done;) {
            auto got = receive(fd->get(), buffer.data(), buffer.size());
            if (!got) return std::unexpected(got.error());
            if (*got == 0) break;
            auto length = static_cast<int>(*got);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
                 NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
                if (message->nlmsg_seq != sequence) continue;
                if (message->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    // A kernel without IPv6 has no table of that family to dump.
                    if (family == AF_INET6 && error->error == -ENOENT) {
                        done = true;
                        break;
                    }
                    return std::unexpected(error->error < 0 ? -error->error : EIO);
                }
                if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                if (found->idiag_state != LISTEN_STATE || found->idiag_inode == 0 ||
                    ntohs(found->id.idiag_sport) != port)
                    continue;
                ListeningSocket socket{address_of(found->id.idiag_src, found->idiag_family)};
                if (found->idiag_family == AF_INET6) {
                    socket.family = IpFamily::V6;
                    socket.v6only = diag_v6only(attributes_of(message));
                }
                if (listener_counts(listener_reach(socket, address)))
                    owners.push_back(found->idiag_uid);
            }
        }
    }
    return owners;
}

V6Only diag_v6only(std::span<const unsigned char> attributes) {
    constexpr std::size_t HEADER = NLA_HDRLEN;
    while (attributes.size() >= HEADER) {
        nlattr attribute;
        std::memcpy(&attribute, attributes.data(), sizeof attribute);
        if (attribute.nla_len < HEADER || attribute.nla_len > attributes.size())
            return V6Only::Unknown;
        if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY) {
            if (attribute.nla_len < HEADER + 1) return V6Only::Unknown;
            return attributes[HEADER] != 0 ? V6Only::Yes : V6Only::No;
        }
        // Each attribute is padded to the alignment; the last one's padding may be left off.
        attributes = attributes.subspan(
            std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), attributes.size()));
    }
    return V6Only::Unknown;
}

}  // namespace tarnwick::platform::posix
