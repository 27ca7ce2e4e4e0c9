// The user's home directory, apart from the other paths: the password
// database behind it must stay out of programs that are linked statically.
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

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

std::optional<std::string> home_env() {
    const char* value = std::getenv("HOME");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = home_env()) return fs::path(*home);
    return password_database_home();
}

}  // namespace wrenlift::platform
