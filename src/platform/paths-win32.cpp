#include "platform/paths.hpp"

#include <string>
#include <system_error>

#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {

namespace fs = std::filesystem;

fs::path temp_dir() {
    // %TMP%, %TEMP% or %USERPROFILE%, as the system itself chooses.
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length > buffer.size()) {
        buffer.resize(length);
        length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (length == 0 || length > buffer.size()) return fs::path(L"C:\\Windows\\Temp");
    buffer.resize(length);
    return fs::path(buffer);
}

Result<fs::path> current_exe() {
    // The function cuts the name to the buffer without saying how long it is,
    // so the buffer grows until the name fits with room to spare.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return win32::last_error();
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        if (buffer.size() >= 32768) return Error::os(ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace wrenlift::platform
