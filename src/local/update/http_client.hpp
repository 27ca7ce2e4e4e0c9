// GET requests to the distribution service.
//
// libcurl's easy interface blocks for the whole transfer, so transfers run on
// a small pool owned by `HttpClient` and the awaiting coroutine is resumed on
// its own executor afterwards: the runtime's threads never wait on the network.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"

namespace wrenlift {

struct HttpResponse {
    long status;
    // The standard phrase for `status` (see `reason_phrase`), not the text the
    // server sent: HTTP/2 answers carry none, and messages must not vary by server.
    std::string reason;
    std::string body;
};

// Told the final answer's status as soon as its head is complete, before any of
// its body is read; the heads of redirects and of interim answers are skipped.
// Called at most once per request, on a transfer thread, so it must not touch
// anything the awaiting coroutine uses without synchronisation. An exception it
// throws ends the request with an error.
using HeadCallback = std::function<void(long status)>;

// Owns the transfer threads; created once by the runtime and passed to callers.
// Destroy it before the io_context whose coroutines await it: the destructor
// waits for a transfer that is still running, whose completion is then posted
// to that io_context.
class HttpClient {
public:
    explicit HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET `url`, following redirects, with TLS checked against the system's
    // certificate store. Gives up when connecting takes 30 seconds or when
    // no byte arrives for 30 seconds; a transfer that moves has no limit. Any status is a response; only a
    // failure to connect, to complete TLS or to read the answer is an error,
    // `Error::http` with libcurl's code and its most precise text.
    asio::awaitable<Result<HttpResponse>> get(std::string url, HeadCallback on_head = {});

private:
    asio::thread_pool pool_;
};

inline asio::awaitable<Result<HttpResponse>> http_get(HttpClient& client, std::string url,
                                                      HeadCallback on_head = {}) {
    return client.get(std::move(url), std::move(on_head));
}

// The standard reason phrase for a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace wrenlift
