// Requests to services on loopback, against a real listening socket served
// by a thread of the test, and the response reader on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_response.hpp"
#include "platform/file_lock.hpp"
#include "platform/loopback_http.hpp"
#include "platform/unique_fd.hpp"

namespace wrenlift::platform {
namespace {

TEST(HttpResponse, ReadsStatusAndBodyInEachFraming) {
    struct Case {
        std::string raw;
        int status;
        std::string body;
    };
    // The body ends by a different rule in each case: a length of 2 cuts "noEXTRA" to "no", no
    // length means all bytes up to the close, chunks of 5 and 1 bytes join to "hello!" with the
    // extension ignored, and 204 has no body. The lower-case header shows that names match in any
    // case.
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\n\r\nnoEXTRA", 404, "no"},
        {"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nuntil close", 302, "until close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext\r\n!\r\n0\r\n\r\n", 200,
         "hello!"},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
    };
    for (const Case& c : cases) {
        auto response = parse_http_response(c.raw);
        ASSERT_TRUE(response) << c.raw << ": " << response.error().text();
        EXPECT_EQ(response->status, c.status) << c.raw;
        EXPECT_EQ(response->body, c.body) << c.raw;
    }
}

TEST(HttpResponse, RefusesWhatIsNoResponse) {
    // In order: no bytes, a head without its closing empty line, another protocol, a status line
    // without a number, 5 body bytes where 10 were declared, and a chunk size that is not
    // hexadecimal.
    for (const char* raw : {"", "HTTP/1.1 200 OK\r\n", "SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 OK\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"})
        EXPECT_FALSE(parse_http_response(raw)) << raw;
}

// Accepts one connection, keeps what it received and answers with `reply`.
class OneShotServer {
public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread has reached accept.
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        // The port stays zero, which makes the kernel choose a free one; getsockname below reads
        // which it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses the listener and the reply from its own thread.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still blocked in accept when no client ever came; without it the
    // join would wait forever. The join has to come before the members that serve() uses are
    // destroyed.
    ~OneShotServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    // To be read only after the answer has reached the client: serve() appends without a lock, and
    // does its last append before it sends.
    const std::string& received() const { return received_; }

private:
    void serve() {
        UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
        // Reached when the destructor shut the listener down before a connection came.
        if (!client.valid()) return;
        char buffer[4096];
        // The request is whole once its head has ended and its body arrived.
        while (received_.find("\r\n\r\n") == std::string::npos || !body_complete()) {
            // A request can arrive in several pieces, so reading goes on until it is whole. A
            // close or an error ends the loop early, and the reply is still sent.
            ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    // Called only once the head has ended, so the search for the empty line succeeds. 16 is the
    // length of "Content-Length: ", and stoul stops at the carriage return. A request without that
    // header counts as having no body.
    bool body_complete() const {
        auto at = received_.find("Content-Length: ");
        if (at == std::string::npos) return true;
        std::size_t length = std::stoul(received_.substr(at + 16));
        return received_.size() >= received_.find("\r\n\r\n") + 4 + length;
    }

    std::string reply_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::string received_;
    std::thread thread_;
};

TEST(LoopbackHttp, PostsTheBodyWithHeadersAndReadsTheAnswer) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpRequest request;
    request.port = server.port();
    request.method = "POST";
    request.target = "/load";
    request.headers = {{"Content-Type", "text/caddyfile"}};
    request.body = "{\n}\n";
    auto response = http_request(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");
    // The whole request is compared, which fixes the header order too: Host, Connection, the
    // caller's headers, then the length, here 4 for the bytes of "{\n}\n".
    EXPECT_EQ(server.received(), "POST /load HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                     "\r\nConnection: close\r\nContent-Type: text/caddyfile\r\n"
                                     "Content-Length: 4\r\n\r\n{\n}\n");
}

TEST(LoopbackHttp, SendsTheGivenHostAndReportsARefusedConnection) {
    // Declared outside the block because it is used after the server is gone, when nothing listens
    // on that port any more.
    std::uint16_t closed_port;
    {
        // This reply has no Content-Length, so the client sees its end when serve() returns and
        // the connection closes.
        OneShotServer server("HTTP/1.1 302 Found\r\n\r\n");
        HttpRequest request;
        request.port = server.port();
        request.host = "hello.localhost";
        auto response = http_request(request);
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->status, 302);
        EXPECT_NE(server.received().find("\r\nHost: hello.localhost\r\n"), std::string::npos);
        closed_port = server.port();
    }
    HttpRequest request;
    request.port = closed_port;
    auto refused = http_request(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ECONNREFUSED);
    // Only the address changes, so this failure has to come from the name itself or again from the
    // closed port.
    request.address = "localhost";
    EXPECT_FALSE(http_request(request)) << "names are not looked up";
}

TEST(LoopbackHttp, GivesUpAfterTheTimeout) {
    // Listening but never answering: the backlog takes the connection.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    HttpRequest request;
    request.port = ntohs(address.sin_port);
    // The connect succeeds without an accept, so this limit has to cover the wait for an answer as
    // well.
    request.timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto response = http_request(request);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code(), ETIMEDOUT);
    // Ten times the timeout, so a busy machine does not fail the test while a call that ignores
    // the limit does.
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(FileLock, ASecondHolderWaitsUntilTheFirstIsGone) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/file-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/project.lock";
    {
        auto first = FileLock::acquire(path, nullptr);
        ASSERT_TRUE(first);
        // flock locks belong to the open file: a second open in this process
        // contends like another process would.
        auto second = FileLock::try_acquire(path);
        // Two layers: the result says that the attempt itself worked, and the empty optional
        // inside says that the lock is held elsewhere.
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->has_value());
    }
    // The first lock went with the end of the block, so the same path can be locked again although
    // its file still exists.
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
    ::unlink(path.c_str());
    ::rmdir(pattern);
}

}  // namespace
}  // namespace wrenlift::platform
