// The configuration of a portable test install of the agent: a free loopback port and a
// config.yaml that serves there and contacts nothing outside the machine. Shared by the tests
// of the native agent, of the Windows agent under wine and of the Windows service.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace tarnwick::test {

/// A loopback port that was free a moment ago, drawn from below the ports the system hands out
/// itself (Linux from 32768, Windows from 49152): a peer or a client that lets the system pick
/// its port never takes this one before the program it is meant for binds it. A process is never
/// given the same port twice.
inline unsigned short free_port() {
    constexpr unsigned FIRST = 20000;
    constexpr unsigned COUNT = 12000;
    static std::mutex mu;
    static std::mt19937 pick(std::random_device{}());
    static std::set<unsigned short> given;
    const auto loopback = boost::asio::ip::address_v4::loopback();
    boost::asio::io_context io;
    for (int tries = 0; tries < 200; ++tries) {
        unsigned short port = 0;
        {
            std::lock_guard lock(mu);
            port = static_cast<unsigned short>(FIRST + pick() % COUNT);
            if (!given.insert(port).second) continue;
        }
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor a(io);
        a.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) a.bind({loopback, port}, ec);
        if (!ec) return port;
    }
    boost::asio::ip::tcp::acceptor a(io, {loopback, 0});
    return a.local_endpoint().port();
}

/// config.yaml of a portable install: the agent on 127.0.0.1:`port` with device token
/// `token`, no console or download server; `extra` (more YAML sections) is appended.
inline std::string portable_config(unsigned short port, const std::string& token,
                                   const std::string& extra = "") {
    return "server:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(port) +
           "\n  device_token: \"" + token +
           "\"\nplatform:\n  console_url: null\n  download_url: null\n" + extra;
}

}  // namespace tarnwick::test
