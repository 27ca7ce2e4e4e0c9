#include "platform/terminal.hpp"

#include <unistd.h>

#include <cerrno>

namespace wrenlift::platform {

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

Result<std::optional<std::string>> read_input_line(std::size_t max_line) {
    std::string line;
    bool read_any = false;
    for (;;) {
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
