#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

// The variable's value when it is set to something non-empty.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The home directory recorded for the user in the password database.
std::optional<fs::path> password_database_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
            return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = non_empty_env("HOME")) return fs::path(*home);
    return password_database_home();
}

fs::path temp_dir() {
    if (auto dir = non_empty_env("TMPDIR")) return fs::path(*dir);
    return fs::path("/tmp");
}

Result<fs::path> current_dir() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return Error::os(ec);
    return dir;
}

Result<fs::path> current_exe() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::os(ec);
    return exe;
}

}  // namespace wrenlift::platform
