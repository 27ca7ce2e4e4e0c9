// Plain HTTP/1.1 requests to services on this machine (a container's
// published port, a proxy's admin API). The address is a numeric IPv4
// address: no name lookup, no TLS, one request per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/http_response.hpp"
#include "base/result.hpp"

namespace wrenlift::platform {

struct HttpRequest {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string method = "GET";
    std::string target = "/";
    std::string host;  // the Host header; "address:port" when empty
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // For connecting, sending and the whole answer together.
    std::chrono::milliseconds timeout{5000};
};

// The request as sent on the wire.
std::string format_http_request(const HttpRequest& request);

Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace wrenlift::platform
