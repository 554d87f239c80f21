// A stand-in upload gateway on a free loopback port: it records every request it gets
// (method, target, headers, body) and answers each with the status, body and redirect target
// the test chose.
#pragma once

#include <boost/beast/http/field.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_http.h"

namespace tarnwick::test {

/// One request the gateway received.
struct GatewayRequest {
    std::string method;
    /// Path and query, as sent.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The value of the first header named `name` (any case); empty when none.
    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (boost::beast::iequals(n, name)) return v;
        return {};
    }
    bool has_header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (boost::beast::iequals(n, name)) return true;
        return false;
    }
};

class UploadGateway {
  public:
    UploadGateway()
        : server_(
              [this](http::HttpExchange& exchange) -> asio::awaitable<void> {
                  http::Response response;
                  {
                      std::lock_guard lock(mutex_);
                      const auto& request = exchange.request();
                      GatewayRequest seen;
                      seen.method = std::string(request.method_string());
                      seen.target = std::string(request.target());
                      for (const auto& field : request)
                          seen.headers.emplace_back(std::string(field.name_string()),
                                                    std::string(field.value()));
                      seen.body = request.body();
                      requests_.push_back(std::move(seen));
                      response.result(status_);
                      response.set(boost::beast::http::field::content_type, content_type_);
                      if (!location_.empty())
                          response.set(boost::beast::http::field::location, location_);
                      response.body() = body_;
                  }
                  response.prepare_payload();
                  co_await exchange.respond(std::move(response));
              },
              http::ServerOptions{.body_limit = 128 * 1024 * 1024}) {}

    /// The base URL to give the agent ("http://127.0.0.1:<port>").
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    /// What every later request is answered with.
    void answer(unsigned status, std::string body, std::string content_type = "application/json") {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        content_type_ = std::move(content_type);
        location_.clear();
    }

    /// Every later request is sent on to `location` with the redirect `status`.
    void redirect(unsigned status, std::string location) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_.clear();
        location_ = std::move(location);
    }

    std::vector<GatewayRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    std::mutex mutex_;
    unsigned status_ = 200;
    std::string body_ = "{}";
    std::string content_type_ = "application/json";
    std::string location_;
    std::vector<GatewayRequest> requests_;
    TestServer server_;
};

}  // namespace tarnwick::test
