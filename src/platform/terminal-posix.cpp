#include "platform/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/interrupt.hpp"

namespace wrenlift::platform {

// A POSIX terminal takes the bytes as they are.
void prepare_console() {}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

Result<std::optional<std::string>> read_input_line(std::size_t max_line) {
    std::string line;
    bool read_any = false;
    for (;;) {
        // An interrupt while the user is being asked ends the wait for the
        // answer; the read itself carries on through signals.
        std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {interrupt_wake_fd(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (fds[1].revents != 0) return interrupted();
        char c = 0;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (got == 0) break;
        read_any = true;
        if (c == '\n') break;
        if (line.size() < max_line) line += c;
    }
    if (!read_any) return std::optional<std::string>();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
}

}  // namespace wrenlift::platform
