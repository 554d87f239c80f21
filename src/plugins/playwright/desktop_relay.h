// The agent's own way to the embedded desktop view's DevTools port (127.0.0.1:9333). The
// browsers the agent drives never connect there themselves: they get the endpoint of this
// relay, which the agent listens on (127.0.0.1, a port the system picks) and which serves only
// the device's owner (any other account gets a 403 and the close). For each connection it
// passes on, the relay looks up who listens on the view's port, connects only when that is the
// owner (or, on Windows, the console session's user, whose desktop shows the view) and looks
// again once connected; a port that has changed hands since the view was found gets a 502 and
// nothing else. DevTools' discovery answers come back with their WebSocket addresses pointing
// at the relay, and WebSocket upgrades are passed on byte for byte after the request head.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick {

/// The 502 answer's text for a view port held by another account's program.
std::string desktop_relay_foreign_text(std::uint16_t upstream_port);
/// The 502 answer's text for a view port that takes no connection.
std::string desktop_relay_absent_text(std::uint16_t upstream_port);

/// `body`, a DevTools answer (a target or version object, or a list of them), with every
/// WebSocket address in it pointed at `relay_authority` ("127.0.0.1:port"): the
/// "webSocketDebuggerUrl" members, and the ws= (or wss=) part of the "devtoolsFrontendUrl"
/// members, keeping each path; an address that is no ws:// URL is left out. None when the
/// body is no JSON or holds no address (the answer then passes unchanged).
std::optional<std::string> point_devtools_answer_at(std::string_view body,
                                                    std::string_view relay_authority);

/// One relay: its listener and the connections it passes on.
class DesktopViewRelay {
  public:
    /// Binds 127.0.0.1 on a port the system picks and starts serving on `executor`;
    /// connections go to 127.0.0.1:`upstream_port`. The bind's error otherwise. Bounded work
    /// that never waits.
    static std::expected<std::shared_ptr<DesktopViewRelay>, std::error_code> open(
        const boost::asio::any_io_executor& executor, std::uint16_t upstream_port);

    /// The port the relay listens on.
    std::uint16_t port() const;
    /// "http://127.0.0.1:<port>", what the browsers get in place of the view's own endpoint.
    std::string endpoint() const;

    /// Stops the listener, ends every connection and waits (bounded) until the work of each
    /// has finished.
    boost::asio::awaitable<void> close();

    DesktopViewRelay(const DesktopViewRelay&) = delete;
    DesktopViewRelay& operator=(const DesktopViewRelay&) = delete;
    /// Closes the relay without waiting.
    ~DesktopViewRelay();

    struct State;

  private:
    explicit DesktopViewRelay(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

/// The agent's relay to the desktop view runs on `executor` (the agent's runtime); called once
/// at start. Without it no relay is opened, and the view is never given out.
void serve_desktop_view_relay_on(const boost::asio::any_io_executor& executor);

/// The endpoint of the agent's relay to the desktop view's port, opened at the first call and
/// kept for the agent's life; none when no runtime was given, after close_desktop_view_relay,
/// or when it cannot listen (logged). Safe from any thread; bounded work that never waits.
std::optional<std::string> desktop_view_relay_endpoint();

/// Closes the agent's relay for good (graceful stop): later calls of
/// desktop_view_relay_endpoint give none.
boost::asio::awaitable<void> close_desktop_view_relay();

}  // namespace tarnwick
