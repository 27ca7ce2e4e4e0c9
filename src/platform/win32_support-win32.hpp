// What the Windows implementations of the platform layer share: conversions
// between the program's UTF-8 texts and the system's UTF-16, and the system's
// error codes as the program's error values. Included by *-win32.cpp only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace wrenlift::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The error of a failed call: the common codes as the error numbers the
// program shows on every system, the rest with Windows' own text.
Error error_from(DWORD code);
inline Error last_error() { return error_from(::GetLastError()); }

// A manual-reset event that is set once an interrupt has arrived (see
// interrupt-win32.cpp); null while interrupts are not watched.
HANDLE interrupt_event();

// Sole owner of a kernel handle.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr) noexcept {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace wrenlift::platform::win32
