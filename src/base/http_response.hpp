// Reading an HTTP/1.1 response that arrived whole (the connection was closed
// by the server after it): the status code and the body, with chunked
// transfer coding undone.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

struct HttpResponse {
    int status = 0;
    std::string body;
};

Result<HttpResponse> parse_http_response(std::string_view raw);

}  // namespace wrenlift
