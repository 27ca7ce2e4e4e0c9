#include "server/deploy/tools.hpp"

#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace wrenlift {
Status check_tools() {
    for (std::string_view tool : {"podman", "caddy"}) {
        if (!platform::is_on_search_path(tool))
            return Error::message(std::string(tool) +
                                  " is not installed on this server: install the package " +
                                  std::string(tool) + " (apt-get install " + std::string(tool) + ")");
    }
    return {};
}

}  // namespace wrenlift
