#include "platform/system.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace wrenlift::platform {

std::optional<std::uint64_t> hard_limit(ResourceLimit resource) {
    int which = resource == ResourceLimit::open_files ? RLIMIT_NOFILE : RLIMIT_NPROC;
    rlimit limit{};
    // A failed query and an unlimited resource look the same to the caller.
    if (::getrlimit(which, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_max);
}

bool is_superuser() { return ::geteuid() == 0; }

bool is_writable(const std::filesystem::path& path) {
    // The effective ids decide, as they do for the write itself.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

Status set_owner(const std::filesystem::path& path, std::uint64_t uid, std::uint64_t gid) {
    if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        return Error::last_os();
    return {};
}

Status set_environment_variable(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error::last_os();
    return {};
}

std::optional<std::string> take_environment_variable(const std::string& name) {
    char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    std::string taken(value);
    std::memset(value, 0, taken.size());
    ::unsetenv(name.c_str());
    return taken;
}

Status replace_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once words is complete, because a growing vector could move its
    // strings and leave earlier pointers dangling.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    return Error::last_os();
}

}  // namespace wrenlift::platform
