// The blocking half of `HttpClient`: one complete transfer on the calling
// thread, with libcurl on POSIX systems and WinHTTP on Windows.
#pragma once

#include <string>

#include "base/result.hpp"
#include "local/update/http_client.hpp"

namespace wrenlift {

// The HTTP library's process-wide setup (libcurl's), done once by whichever
// caller comes first.
Status prepare_transfers();

Result<HttpResponse> perform_get(const std::string& url, const HeadCallback& on_head) noexcept;

}  // namespace wrenlift
