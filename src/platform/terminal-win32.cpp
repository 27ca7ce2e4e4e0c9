#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {
namespace {

HANDLE handle_of(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0) return nullptr;
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

void enable_colours(HANDLE handle) {
    DWORD mode = 0;
    if (handle == nullptr || !::GetConsoleMode(handle, &mode)) return;
    ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// One line typed at the console, read as UTF-16 so that every character the
// user can type arrives, whatever the console's code page.
Result<std::optional<std::string>> read_console_line(HANDLE input, std::size_t max_line) {
    std::wstring line;
    bool read_any = false;
    for (;;) {
        wchar_t c = 0;
        DWORD got = 0;
        if (!::ReadConsoleW(input, &c, 1, &got, nullptr)) {
            if (pending_interrupt() != 0) return interrupted();
            return win32::last_error();
        }
        // Ctrl-C ends the read with nothing read and the event on its way.
        if (got == 0) {
            if (pending_interrupt() != 0 ||
                ::WaitForSingleObject(win32::interrupt_event(), 100) == WAIT_OBJECT_0)
                return interrupted();
            break;
        }
        read_any = true;
        // Ctrl-Z at the start of a line is the console's end of input.
        if (c == L'\x1a' && line.empty()) return std::optional<std::string>();
        if (c == L'\n') break;
        line += c;
    }
    if (!read_any) return std::optional<std::string>();
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    std::string text = win32::narrow(line);
    if (text.size() > max_line) text.resize(max_line);
    return std::optional<std::string>(std::move(text));
}

}  // namespace

void prepare_console() {
    // The program's texts are UTF-8 and its line breaks single line feeds,
    // written as they are: no translation to CR LF, and the same bytes in a
    // pipe as on Linux.
    ::SetConsoleOutputCP(CP_UTF8);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::_setmode(::_fileno(stdin), _O_BINARY);
    enable_colours(::GetStdHandle(STD_OUTPUT_HANDLE));
    enable_colours(::GetStdHandle(STD_ERROR_HANDLE));
}

bool is_terminal(std::FILE* stream) { return is_console(handle_of(stream)); }

Result<std::optional<std::string>> read_input_line(std::size_t max_line) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (pending_interrupt() != 0) return interrupted();
    if (is_console(input)) return read_console_line(input, max_line);
    std::string line;
    bool read_any = false;
    for (;;) {
        if (pending_interrupt() != 0) return interrupted();
        char c = 0;
        DWORD got = 0;
        if (!::ReadFile(input, &c, 1, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            // The writer of a pipe has gone: the end of input.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            return win32::error_from(error);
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
