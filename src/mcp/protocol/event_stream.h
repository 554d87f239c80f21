// Reading a server-sent event stream that arrived whole, as an MCP client reads the body of a
// streamed reply: the data of each event, in stream order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::mcp::protocol {

/// The data texts of the events in `text`. Lines end at "\n" (a "\r" before it is dropped);
/// each "data:" line adds its rest, trimmed, to the pending data without a separator; any
/// other line ends an event. Events with empty data are never formed.
std::vector<std::string> event_stream_data(std::string_view text);

}  // namespace tarnwick::mcp::protocol
