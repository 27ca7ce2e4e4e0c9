// The user's home on Windows is the profile directory (C:\Users\name), where
// the OpenSSH client looks for .ssh as well.
#include <windows.h>

#include <shlobj.h>

#include <string>

#include "platform/paths.hpp"
#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> profile_env() {
    const DWORD length = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    if (length <= 1) return std::nullopt;
    std::wstring value(length, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), length);
    if (got == 0 || got >= length) return std::nullopt;
    value.resize(got);
    return fs::path(value);
}

// The profile the system has on record for the user.
std::optional<fs::path> known_profile() {
    wchar_t* path = nullptr;
    std::optional<fs::path> found;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr &&
        *path != L'\0')
        found = fs::path(path);
    ::CoTaskMemFree(path);
    return found;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = profile_env()) return home;
    return known_profile();
}

}  // namespace wrenlift::platform
