/*
 * Reads arguments and variables through the wide Windows calls and narrows each one before
 * returning it.
 */
#include <windows.h>

#include <shellapi.h>

#include "platform/environment.hpp"
#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // If the command line cannot be split, argv serves as it is.
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide_name = win32::widen(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // Zero can mean unset or a failure of another kind; only the error code, cleared beforehand,
    // tells them apart.
    if (length == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // This length counts the terminating NUL, while a successful second call does not: 4, then 3
    // for "abc", hence the resize.
    std::wstring value(length, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
    if (got >= length) return std::nullopt;  // changed by another thread in between
    value.resize(got);
    return win32::narrow(value);
}

}  // namespace wrenlift::platform
