// Event-stream reading for the MCP client.
#include "mcp/protocol/event_stream.h"

#include <utility>

#include "text/text.h"

namespace tarnwick::mcp::protocol {

// Walks the text once, gathering data lines in one pending string, which a line of another kind or
// the end of the text turns into an event.
std::vector<std::string> event_stream_data(std::string_view text) {
    std::vector<std::string> events;
    std::string pending;
    const auto end_event = [&] {
        if (!pending.empty()) events.push_back(std::exchange(pending, {}));
    };
    std::size_t start = 0;
    // With <=, text ending in "\n" yields a last empty line, which adds nothing: "data: a\ndata:
    // b\n\n" gives the single event "ab".
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        auto line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with("data:")) {
            pending.append(trim_unicode(line.substr(5)));
        } else {
            end_event();
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    end_event();
    return events;
}

}  // namespace tarnwick::mcp::protocol
