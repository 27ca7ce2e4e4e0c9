/*
 * Bridges Windows conventions to the program's own: text crosses between UTF-8 and UTF-16, and
 * system error codes become error values. A code first goes through a table of errno equivalents.
 * One without an equivalent keeps its number and is paired with an error category, which asks the
 * system for the text when a message is wanted and passes it through the UTF-16 to UTF-8
 * conversion.
 */
#include "platform/win32_support-win32.hpp"

#include <cerrno>
#include <system_error>

namespace wrenlift::platform::win32 {
namespace {

class WindowsCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `text`, hence the cast of a pointer to a pointer. The buffer belongs to this function and
    // goes back through LocalFree.
    std::string message(int code) const override {
        wchar_t* text = nullptr;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        // Codes without a system text still give a usable message holding the number.
        if (length == 0 || text == nullptr) return "Windows error " + std::to_string(code);
        std::wstring_view view(text, length);
        // The system's texts end with a line break and often a full stop.
        while (!view.empty() &&
               (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' || view.back() == L'.'))
            view.remove_suffix(1);
        // Copied into a string of its own before the buffer that `view` points into is freed.
        std::string message = narrow(view);
        ::LocalFree(text);
        return message;
    }
};

// 0 means that no errno fits; error_from() relies on that, as no errno value is 0.
int errno_for(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_OPERATION_ABORTED: return EINTR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return 0;
    }
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // Asked with no output buffer, the call returns the length needed. The input size is given
    // explicitly, so no terminator is counted: the two bytes of "é" give a length of 1.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = static_cast<int>(utf16.size());
    // Sized and then filled as in widen(). The two last arguments must be null for CP_UTF8.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

Error error_from(DWORD code) {
    if (int mapped = errno_for(code); mapped != 0) return Error::os(mapped);
    // Static because an error_code keeps a pointer to its category, and categories compare by
    // address: it has to outlive the errors returned here.
    static const WindowsCategory category;
    return Error::os(std::error_code(static_cast<int>(code), category));
}

}  // namespace wrenlift::platform::win32
