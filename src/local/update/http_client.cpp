#include "local/update/http_client.hpp"

#include <exception>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "local/update/http_client_transfer.hpp"

namespace wrenlift {

// Two threads: the program makes one request at a time, and a second thread
// keeps a stalled transfer from holding up one started beside it.
HttpClient::HttpClient() : pool_(2) {
    // Set the HTTP library up now, while the program is most likely still single-threaded;
    // a failure is reported by the first request instead.
    (void)prepare_transfers();
}

HttpClient::~HttpClient() {
    // Requests not yet started are dropped. One in progress is waited for:
    // libcurl's easy interface cannot be interrupted from another thread.
    pool_.stop();
    pool_.join();
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url, HeadCallback on_head) {
    auto start = [this](auto handler, std::string target, HeadCallback head_callback) {
        // The coroutine resumes on its own executor, not on the transfer thread.
        // The executor counts as outstanding work until the transfer's task is
        // done with it: otherwise the io_context could run the completion, run
        // out of work and be destroyed while the post to it is still returning.
        auto home =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool_, [handler = std::move(handler), home = std::move(home), target = std::move(target),
                           head_callback = std::move(head_callback)]() mutable {
            Result<HttpResponse> result = perform_get(target, head_callback);
            asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    try {
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<HttpResponse>)>(
            std::move(start), asio::use_awaitable, std::move(url), std::move(on_head));
    } catch (const std::exception& error) {
        co_return Error::message(error.what());
    }
}

}  // namespace wrenlift
