// The scripted HTTP server of tests/peers/scripted_http.mjs, started under node by the
// fixture and killed when it goes: fixed statuses and bodies per path for HTTP probes.
#pragma once

#include <optional>

#include "support/node_server.h"

namespace tarnwick::test {

class ScriptedHttp : public NodeServer {
  public:
    ScriptedHttp() : NodeServer("scripted_http.mjs") {
        if (first_line()["port6"].is_number_unsigned()) {
            port6_ = first_line()["port6"].get<unsigned short>();
        }
    }

    /// Its port on ::1, when the machine has IPv6 loopback.
    std::optional<unsigned short> port6() const { return port6_; }

  private:
    std::optional<unsigned short> port6_;
};

}  // namespace tarnwick::test
