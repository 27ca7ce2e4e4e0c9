/*
 * Performs one HTTP exchange over a fresh non-blocking IPv4 socket: connect, send the formatted
 * request, read until the peer closes, then parse the collected bytes. http_request() fixes one
 * deadline at the start and passes it to each step, so time spent connecting is no longer there
 * for the answer. Steps try their call first and go to wait_for() only when the socket is not
 * ready. The socket is owned by a UniqueFd throughout, which covers the early returns too.
 */
#include "platform/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/unique_fd.hpp"

namespace wrenlift::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as waiting without limit; a passed
// deadline gives 0, a check that does not block.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is ready for `events` or the deadline has passed.
Status wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // After a signal the loop comes back here and computes the time left anew, so
        // interruptions do not extend the wait.
        pollfd entry{fd, events, 0};
        int rc = ::poll(&entry, 1, remaining_ms(deadline));
        // Errors and hang-ups count as ready too; the caller's next socket call reports them.
        if (rc > 0) return {};
        if (rc == 0) return Error::os(ETIMEDOUT);
        if (errno != EINTR) return Error::last_os();
    }
}

Result<UniqueFd> connect_to(const HttpRequest& request, Clock::time_point deadline) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(request.port);
    if (::inet_pton(AF_INET, request.address.c_str(), &address.sin_addr) != 1)
        return Error::message("Not a numeric IPv4 address: " + request.address);
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return Error::last_os();
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return Error::last_os();
        if (auto ready = wait_for(socket.get(), POLLOUT, deadline); !ready) return std::move(ready).error();
        // A socket becomes writable when the connection attempt fails as well, so SO_ERROR has to
        // tell the outcome.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Error::last_os();
        if (error != 0) return Error::os(error);
    }
    return socket;
}

Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE, which
        // by default ends the process, instead of giving EPIPE.
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            // The kernel may take only part of the data; the rest goes out in the next round.
            data.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = wait_for(fd, POLLOUT, deadline); !ready) return ready;
        } else if (errno != EINTR) {
            return Error::last_os();
        }
    }
    return {};
}

// The end of the answer is the peer's close, which the "Connection: close" header asks for; the
// body's length is not looked at here.
Result<std::string> receive_all(int fd, Clock::time_point deadline) {
    std::string raw;
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            raw.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            return raw;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = wait_for(fd, POLLIN, deadline); !ready) return std::move(ready).error();
        } else if (errno != EINTR) {
            return Error::last_os();
        }
    }
}

}  // namespace

std::string format_http_request(const HttpRequest& request) {
    std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
    const std::string host =
        request.host.empty() ? request.address + ":" + std::to_string(request.port) : request.host;
    text += "Host: " + host + "\r\n";
    text += "Connection: close\r\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    // A POST or PUT without a body still states "Content-Length: 0", while a GET without one has
    // no such header.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT")
        text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    text += "\r\n";
    text += request.body;
    return text;
}

Result<HttpResponse> http_request(const HttpRequest& request) {
    const auto deadline = Clock::now() + request.timeout;
    auto socket = connect_to(request, deadline);
    if (!socket) return std::move(socket).error();
    if (auto sent = send_all(socket->get(), format_http_request(request), deadline); !sent)
        return std::move(sent).error();
    auto raw = receive_all(socket->get(), deadline);
    if (!raw) return std::move(raw).error();
    return parse_http_response(*raw);
}

}  // namespace wrenlift::platform
