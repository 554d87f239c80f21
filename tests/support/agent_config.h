// The configuration of a portable test install of the agent: a free loopback port and a
// config.yaml that serves there and contacts nothing outside the machine. Shared by the tests
// of the native agent, of the Windows agent under wine and of the Windows service.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace tarnwick::test {

/// A loopback port that was free a moment ago.
inline unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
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
