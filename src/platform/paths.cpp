/*
 * Asks the system for the working directory and returns a failure as an Error.
 */
#include "platform/paths.hpp"

#include <system_error>

namespace wrenlift::platform {

namespace fs = std::filesystem;

Result<fs::path> current_dir() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return Error::os(ec);
    return dir;
}

}  // namespace wrenlift::platform
