// The blocking half of `HttpClient`: one complete transfer on the calling thread.
#pragma once

#include <string>

#include "base/result.hpp"
#include "local/update/http_client.hpp"

namespace wrenlift {

// libcurl's process-wide setup, done once by whichever caller comes first.
Status ensure_curl_initialised();

Result<HttpResponse> perform_get(const std::string& url, const HeadCallback& on_head) noexcept;

}  // namespace wrenlift
