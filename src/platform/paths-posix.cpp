/*
 * Takes the temporary directory from the environment and the running executable from /proc,
 * without checking that either path exists.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

// The variable's value when it is set to something non-empty.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

fs::path temp_dir() {
    if (auto dir = non_empty_env("TMPDIR")) return fs::path(*dir);
    return fs::path("/tmp");
}

Result<fs::path> current_exe() {
    std::error_code ec;
    // The kernel's link names the file being run, so neither argv[0] nor PATH is needed.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::os(ec);
    return exe;
}

}  // namespace wrenlift::platform
