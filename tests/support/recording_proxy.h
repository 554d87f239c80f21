// A proxy for outgoing requests (given to a program through the standard proxy variables)
// that notes the request line and body of whatever reaches it and answers with a fixed status
// (a refusal by default): a request the program sends is seen whatever host it names, and
// nothing leaves the machine.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/raw_http.h"

namespace tarnwick::test {

class RecordingProxy {
  public:
    /// Listens on `address` (another loopback address than the servers a test reaches, such
    /// as 127.0.0.2, shows that a request for them went elsewhere).
    explicit RecordingProxy(
        boost::beast::http::status answer = boost::beast::http::status::forbidden,
        const std::string& address = "127.0.0.1")
        : address_(address),
          server_(
              [this, answer](http::HttpExchange& exchange) -> boost::asio::awaitable<void> {
                  const auto& request = exchange.request();
                  {
                      std::lock_guard lock(mutex_);
                      seen_.push_back(std::string(request.method_string()) + " " +
                                      std::string(request.target()) + " " + request.body());
                  }
                  http::Response response{answer, request.version()};
                  response.prepare_payload();
                  co_await exchange.respond(std::move(response));
              },
              {}, 3, boost::asio::ip::make_address(address)) {}

    std::string url() const { return "http://" + address_ + ":" + std::to_string(server_.port()); }

    /// The proxy variables that send every outgoing request of a program here, as
    /// (name, value) pairs; `direct` (a no_proxy list) names the hosts reached directly.
    std::vector<std::pair<std::string, std::string>> environment(
        const std::string& direct = "") const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
            out.emplace_back(name, url());
        }
        out.emplace_back("no_proxy", direct);
        out.emplace_back("NO_PROXY", direct);
        return out;
    }

    /// "METHOD target body" of each request, in arrival order.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::string address_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    TestServer server_;
};

}  // namespace tarnwick::test
