#include "server/deploy/tools.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "server/deploy/settings.hpp"

namespace wrenlift {
namespace {

bool on_path(std::string_view program) {
    std::string path = process_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::string_view rest = path;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

Status check_tools() {
    for (std::string_view tool : {"podman", "caddy"}) {
        if (!on_path(tool))
            return Error::message(std::string(tool) +
                                  " is not installed on this server: install the package " +
                                  std::string(tool) + " (apt-get install " + std::string(tool) + ")");
    }
    return {};
}

}  // namespace wrenlift
