/*
 * Runs the HTTP client against a real server on the loopback interface, checking bodies, statuses,
 * redirects, threads and failures. A test registers a responder per path, starts the server on its
 * own thread, and then usually calls a helper that drives one request to completion on an
 * io_context run by the test's thread. The server and the client therefore run at the same time
 * and meet only through sockets, a mutex, a promise and handlers posted to the server's thread.
 * Routes must be registered before the server starts, because its thread reads them without a
 * lock.
 */
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "local/update/http_client.hpp"

#ifdef _WIN32
#include <windows.h>

#include <winhttp.h>
#else
#include <curl/curl.h>
#endif

namespace wrenlift {
namespace {

using asio::ip::tcp;

// The client library's code for each failure: libcurl's, or WinHTTP's on
// Windows, where an answer cut short has no code of its own and counts as an
// invalid answer.
#ifdef _WIN32
constexpr int couldnt_connect = ERROR_WINHTTP_CANNOT_CONNECT;
constexpr int partial_body = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
#else
constexpr int couldnt_connect = CURLE_COULDNT_CONNECT;
constexpr int partial_body = CURLE_PARTIAL_FILE;
#endif
using namespace std::chrono_literals;

// Waits that bound every hold-up in the server, so that a client that never
// does what the server waits for fails the test instead of hanging it.
constexpr auto hold_limit = 5s;

// Holds server coroutines until opened or until the limit passes; remembers which.
// Used only on the server's thread, apart from `open`.
class Gate {
public:
    // The limit runs from the gate's construction, not from the first wait, so a gate made early
    // leaves its waiters less than the full five seconds.
    explicit Gate(asio::io_context& context) : timer_(context) { timer_.expires_after(hold_limit); }

    void open() {
        // Posting moves the change to the server's thread, which is why the flag needs no lock
        // although clients open the gate from other threads. Cancelling ends every wait now
        // pending on the timer.
        asio::post(timer_.get_executor(), [this] {
            opened_ = true;
            timer_.cancel();
        });
    }

    // True when opened, false when the limit passed first.
    asio::awaitable<bool> wait() {
        asio::error_code cancelled;
        // The flag is tested first because cancelling wakes only waits already begun: a coroutine
        // arriving after the opening would otherwise sit there until the limit. The redirected
        // error keeps a cancelled wait from throwing, and the result comes from the flag, not from
        // that error.
        if (!opened_) co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        co_return opened_;
    }

private:
    asio::steady_timer timer_;
    bool opened_ = false;
};

// A loopback HTTP/1.1 server: one request per connection, each answered by the
// responder registered for its path, connections served concurrently.
class TestServer {
public:
    // Writes the whole answer; the request's head has been read.
    using Responder = std::function<asio::awaitable<void>(tcp::socket&)>;

    // Port 0 lets the system pick a free port. The acceptor is bound and listening from here on,
    // so url() gives the final address even before start().
    TestServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    // The join must come before the members are destroyed, since the thread uses them all.
    // Stopping first makes run() return even with coroutines still suspended. A server that was
    // never started has no thread to join.
    ~TestServer() {
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context& context() { return context_; }

    // Only before `start`.
    void route(std::string path, Responder responder) { routes_[std::move(path)] = std::move(responder); }

    // The accept loop is spawned before the thread begins, because run() returns at once when the
    // context has no work.
    void start() {
        asio::co_spawn(context_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }

    std::string url(std::string_view path) const {
        return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
    }

    // Returns a copy taken under the lock, as the server's thread may still be appending.
    std::vector<std::string> request_lines() {
        std::lock_guard lock(mutex_);
        return request_lines_;
    }

private:
    asio::awaitable<void> accept_loop() {
        // Each connection gets a coroutine of its own, so an answer held at a gate does not keep
        // the next client from being accepted.
        for (;;) {
            asio::error_code error;
            tcp::socket socket =
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
            // A client that goes away mid-answer makes the write throw; that is its business.
            asio::co_spawn(context_, serve(std::move(socket)), [](std::exception_ptr) {});
        }
    }

    // The socket is taken by value so that the coroutine owns it for the whole exchange. The
    // responder gets only a reference, which stays valid because its coroutine is awaited here.
    asio::awaitable<void> serve(tcp::socket socket) {
        std::string request;
        asio::error_code error;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, error));
        // A client that leaves before sending a whole head is dropped without being recorded.
        if (error) co_return;
        std::string line = request.substr(0, request.find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            request_lines_.push_back(line);
        }
        // For "GET /api/latest HTTP/1.1" the first space is at 3, so the path starts at 4. The
        // next space is at 15, which gives 11 characters, "/api/latest".
        std::size_t start = line.find(' ') + 1;
        std::string path = line.substr(start, line.find(' ', start) - start);
        if (auto route = routes_.find(path); route != routes_.end()) {
            co_await route->second(socket);
        } else {
            // A path nobody registered gets an answer too, so a mistyped route shows up as a
            // status of 500 and not as a stalled request.
            std::string answer = "HTTP/1.1 500 No Route\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        }
        // The client may have closed already, so a failing shutdown is ignored. For an answer
        // shorter than its announced length, this is what tells the client that no more will come.
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Declared first because the acceptor is built on it and must be destroyed before it.
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::map<std::string, Responder> routes_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> request_lines_;
};

// Each extra header must bring its own line end, because the format adds only the blank line that
// closes the head. With none given, that blank line directly follows "Connection: close".
std::string answer(std::string_view status_line, std::string_view body, std::string_view extra_headers = "") {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status_line,
                       body.size(), extra_headers, body);
}

// The buffer refers to the closure's text without copying it. That holds because the closure stays
// in the route map while the server runs and is called in place.
TestServer::Responder canned(std::string text) {
    return [text = std::move(text)](tcp::socket& socket) -> asio::awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    };
}

// The body is there to be noticed: a client that returned or kept a redirect's own body would fail
// the comparison with the final one.
TestServer::Responder redirect(int status, std::string_view reason, std::string_view location) {
    return canned(answer(fmt::format("{} {}", status, reason), "moved elsewhere",
                         fmt::format("Location: {}\r\n", location)));
}

// Runs one request on an io_context of its own, driven by this thread alone,
// as the program's runtime drives its body.
Result<HttpResponse> fetch(HttpClient& client, const std::string& url, HeadCallback on_head = {}) {
    asio::io_context runtime;
    // Stays empty unless the request's coroutine gets as far as storing a result, which tells an
    // unfinished request from a failed one.
    std::optional<Result<HttpResponse>> outcome;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> { outcome.emplace(co_await client.get(url, std::move(on_head))); },
        asio::detached);
    // Returns when the context has no work left, so the client must keep it busy while the
    // transfer runs elsewhere. The coroutine's references to locals stay valid, as this call
    // blocks until then.
    runtime.run();
    if (!outcome) {
        ADD_FAILURE() << "the runtime ran out of work before the request completed";
        return Error::message("no outcome");
    }
    return std::move(*outcome);
}

// Records the statuses passed to on_head. Written on the transfer thread and
// read after the request has completed on the runtime.
struct HeadLog {
    // A list, not a last value, so that comparing it with one element also proves the callback ran
    // exactly once.
    std::vector<long> statuses;
    HeadCallback callback() {
        // The callback keeps a pointer to this log, which must therefore stay in place until the
        // request is over.
        return [this](long status) { statuses.push_back(status); };
    }
};

// The fixed seed gives the same bytes on every run. They span all byte values, zero included, so
// treating the body as text would show.
std::string binary_body(std::size_t size) {
    std::mt19937 generator(7);
    std::string body(size, '\0');
    for (char& c : body) c = static_cast<char>(generator());
    return body;
}

TEST(HttpClient, ReturnsLargeBinaryBodyWhole) {
    // 3,145,745 bytes: the odd 17 keeps the size from being a multiple of a round buffer size.
    const std::string body = binary_body(3 * 1024 * 1024 + 17);
    TestServer server;
    server.route("/api/download/windows-amd64", canned(answer("200 OK", body)));
    server.start();
    HttpClient client;
    HeadLog heads;

    auto result = fetch(client, server.url("/api/download/windows-amd64"), heads.callback());

    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->reason, "OK");
    ASSERT_EQ(result->body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
    EXPECT_TRUE(result->body == body) << "body bytes differ";
    EXPECT_EQ(heads.statuses, std::vector<long>{200});
    EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /api/download/windows-amd64 HTTP/1.1"});
}

TEST(HttpClient, ErrorStatusIsAResponseWithItsBody) {
    struct Case {
        long status;
        std::string status_line;
        std::string reason;
        std::string body;
    };
    const std::vector<Case> cases = {
        {404, "404 Not Found", "Not Found", "no build for this target"},
        {418, "418 Teapot Here", "I'm a teapot", "short and stout"},
        {503, "503 Service Unavailable", "Service Unavailable", ""},
        {299, "299 Odd", "<unknown status code>", "odd"},
    };
    TestServer server;
    for (const auto& c : cases)
        server.route(fmt::format("/{}", c.status), canned(answer(c.status_line, c.body)));
    server.start();
    HttpClient client;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_line);
        HeadLog heads;
        auto result = fetch(client, server.url(fmt::format("/{}", c.status)), heads.callback());
        ASSERT_TRUE(result) << result.error().diagnostic();
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->reason, c.reason);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(heads.statuses, std::vector<long>{c.status});
    }
}

TEST(HttpClient, FollowsRedirectsAndReportsOnlyTheFinalHead) {
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    // "/chain" takes two hops, through "/found-302" to "/final". "/to-missing" shows that a 404
    // after a redirect is still a response with its body, not an error.
    const std::vector<Case> cases = {
        {"/moved-301", 200, "arrived"}, {"/found-302", 200, "arrived"},   {"/see-303", 200, "arrived"},
        {"/temp-307", 200, "arrived"},  {"/perm-308", 200, "arrived"},    {"/chain", 200, "arrived"},
        {"/absolute", 200, "arrived"},  {"/to-missing", 404, "not here"},
    };
    TestServer server;
    server.route("/moved-301", redirect(301, "Moved Permanently", "/final"));
    server.route("/found-302", redirect(302, "Found", "/final"));
    server.route("/see-303", redirect(303, "See Other", "/final"));
    server.route("/temp-307", redirect(307, "Temporary Redirect", "/final"));
    server.route("/perm-308", redirect(308, "Permanent Redirect", "/final"));
    server.route("/chain", redirect(302, "Found", "/found-302"));
    server.route("/absolute", redirect(302, "Found", server.url("/final")));
    server.route("/to-missing", redirect(302, "Found", "/missing"));
    server.route("/final", canned(answer("200 OK", "arrived")));
    server.route("/missing", canned(answer("404 Not Found", "not here")));
    server.start();
    HttpClient client;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HeadLog heads;
        auto result = fetch(client, server.url(c.path), heads.callback());
        ASSERT_TRUE(result) << result.error().diagnostic();
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(heads.statuses, std::vector<long>{c.status});
    }
}

TEST(HttpClient, ReportsHeadBeforeTheBodyIsComplete) {
    const std::string body = binary_body(256 * 1024);
    TestServer server;
    Gate head_seen(server.context());
    std::promise<bool> opened_in_time;
    server.route("/slow", [&](tcp::socket& socket) -> asio::awaitable<void> {
        std::string text = answer("200 OK", body);
        // The first write carries the head and half of the body: of 262,144 body bytes, 131,072
        // are held back.
        std::size_t half = text.size() - body.size() / 2;
        co_await asio::async_write(socket, asio::buffer(text.data(), half), asio::use_awaitable);
        // The promise can be set only once, so this route serves a single request. If the limit
        // passes, the rest is still sent: the request then succeeds and only the last expectation
        // fails.
        opened_in_time.set_value(co_await head_seen.wait());
        co_await asio::async_write(socket, asio::buffer(text.data() + half, text.size() - half),
                                   asio::use_awaitable);
    });
    server.start();
    HttpClient client;
    HeadLog heads;

    auto result = fetch(client, server.url("/slow"), [&](long status) {
        heads.statuses.push_back(status);
        // Runs while the server is holding the second half, and is what releases it.
        head_seen.open();
    });

    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_TRUE(result->body == body) << "body bytes differ";
    EXPECT_EQ(heads.statuses, std::vector<long>{200});
    // The server held back half of the body until the callback ran.
    auto opened = opened_in_time.get_future();
    ASSERT_EQ(opened.wait_for(hold_limit), std::future_status::ready);
    EXPECT_TRUE(opened.get()) << "on_head was not called before the whole body had been read";
}

TEST(HttpClient, ConcurrentRequestsRunOffTheRuntimeAndResumeOnIt) {
    TestServer server;
    // Each request is answered only once both have arrived, which needs the
    // runtime's single thread to be free while the first one is in flight.
    Gate both_arrived(server.context());
    // A plain int is enough, since every responder runs on the server's one thread.
    int arrivals = 0;
    server.route("/latest", [&](tcp::socket& socket) -> asio::awaitable<void> {
        // The second arrival opens the gate for both. Were the requests run one after the other,
        // the first would wait out the limit and be answered "alone".
        if (++arrivals == 2) both_arrived.open();
        bool together = co_await both_arrived.wait();
        std::string text = answer("200 OK", together ? "together" : "alone");
        co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    });
    server.start();
    HttpClient client;

    struct Outcome {
        std::optional<Result<HttpResponse>> result;
        bool resumed_on_runtime = false;
        std::thread::id head_thread;
    };
    Outcome outcomes[2];
    asio::io_context runtime;
    for (Outcome& outcome : outcomes) {
        asio::co_spawn(
            runtime,
            [&]() -> asio::awaitable<void> {
                // Capturing the loop's reference reaches the array element itself, so it stays
                // valid after the iteration that spawned the coroutine has ended.
                auto record_thread = [&](long) { outcome.head_thread = std::this_thread::get_id(); };
                auto result = co_await client.get(server.url("/latest"), record_thread);
                // Checked straight after the await, to show that the coroutine came back to its
                // own executor and did not carry on in the transfer's thread.
                outcome.resumed_on_runtime = runtime.get_executor().running_in_this_thread();
                outcome.result.emplace(std::move(result));
            },
            asio::detached);
    }
    runtime.run();

    for (const Outcome& outcome : outcomes) {
        ASSERT_TRUE(outcome.result.has_value());
        ASSERT_TRUE(*outcome.result) << outcome.result->error().diagnostic();
        EXPECT_EQ((*outcome.result)->body, "together");
        EXPECT_TRUE(outcome.resumed_on_runtime);
        // This thread is the one that ran the runtime, so the callback must have come from
        // another.
        EXPECT_NE(outcome.head_thread, std::this_thread::get_id())
            << "the transfer ran on the runtime's thread";
    }
}

TEST(HttpClient, ConnectionRefusedIsAnHttpError) {
    // A port that was just free and has no listener.
    asio::io_context context;
    tcp::acceptor probe(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read before the close, since a closed acceptor has no local endpoint.
    auto port = probe.local_endpoint().port();
    probe.close();
    HttpClient client;
    HeadLog heads;

    auto result = fetch(client, fmt::format("http://127.0.0.1:{}/api/latest", port), heads.callback());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().source(), ErrorSource::http);
    EXPECT_EQ(result.error().code(), couldnt_connect);
#ifndef _WIN32
    // WinHTTP's texts name no address.
    EXPECT_NE(result.error().text().find(std::to_string(port)), std::string::npos) << result.error().text();
#endif
    // No answer arrived, so there was no head to report.
    EXPECT_TRUE(heads.statuses.empty());
}

TEST(HttpClient, FailedTransfersAreHttpErrors) {
    struct Case {
        std::string what;
        std::string url;
        std::optional<int> code;  // none where the libraries differ in how they name it
    };
    TestServer server;
    // Announces 1000 bytes and sends 9 before the connection closes.
    server.route("/cut-short",
                 canned("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly this"));
    server.route("/to-file", redirect(302, "Found", "file:///etc/hostname"));
    // Redirects to itself, so the request ends only through the client's limit on redirects.
    server.route("/loop", redirect(302, "Found", "/loop"));
    server.route("/garbage", canned("this is not HTTP at all\r\n\r\n"));
    server.start();
#ifdef _WIN32
    const std::vector<Case> cases = {
        {"body shorter than announced", server.url("/cut-short"), partial_body},
        {"redirect to a local file", server.url("/to-file"), std::nullopt},
        {"redirect loop", server.url("/loop"), std::nullopt},
        {"answer that is not HTTP", server.url("/garbage"), std::nullopt},
        {"local file", "file:///etc/hostname", std::nullopt},
        {"malformed address", "http://", std::nullopt},
    };
#else
    // libcurl reports an answer without an HTTP status line as an unsupported protocol, the same
    // code as for a file address. The last two cases never reach the server.
    const std::vector<Case> cases = {
        {"body shorter than announced", server.url("/cut-short"), partial_body},
        {"redirect to a local file", server.url("/to-file"), CURLE_UNSUPPORTED_PROTOCOL},
        {"redirect loop", server.url("/loop"), CURLE_TOO_MANY_REDIRECTS},
        {"answer that is not HTTP", server.url("/garbage"), CURLE_UNSUPPORTED_PROTOCOL},
        {"local file", "file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
        {"malformed address", "http://", CURLE_URL_MALFORMAT},
    };
#endif
    HttpClient client;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = fetch(client, c.url);
        ASSERT_FALSE(result) << "status " << result->status;
        EXPECT_EQ(result.error().source(), ErrorSource::http);
        // Without an expected code, only the error's source and a non-empty text are checked.
        if (c.code) {
            EXPECT_EQ(result.error().code(), *c.code) << result.error().text();
        }
        EXPECT_FALSE(result.error().text().empty());
    }
}

TEST(HttpClient, ExceptionFromHeadCallbackBecomesAnError) {
    TestServer server;
    server.route("/latest", canned(answer("200 OK", "1.2.3")));
    server.start();
    HttpClient client;

    // The server's answer is complete and valid, so the failure can come only from the callback.
    // Its exception has to be carried from the transfer to the caller, with the text kept and the
    // source not marked as http.
    auto throwing = [](long) { throw std::runtime_error("console gone"); };
    auto result = fetch(client, server.url("/latest"), throwing);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().source(), ErrorSource::message);
    EXPECT_EQ(result.error().text(), "console gone");
}

TEST(ReasonPhrase, NamesStandardStatuses) {
    // 599 lies in the range of server errors but has no phrase, while 0 and -404 are no statuses
    // at all. The negative one also shows that the sign is not dropped, which would give "Not
    // Found".
    const std::pair<long, std::string_view> cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {302, "Found"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {500, "Internal Server Error"},
        {599, "<unknown status code>"},
        {0, "<unknown status code>"},
        {-404, "<unknown status code>"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace wrenlift
