#include "shared/config/distribution.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/environment.hpp"

namespace wrenlift {

std::string production_origin() {
    if (auto configured = platform::environment_variable("WRENLIFT_DIST_URL")) {
        std::string origin = *configured;
        // Paths are appended as "/api/...", so a slash left at the end would double.
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (!origin.empty()) return origin;
    }
    return WRENLIFT_PRODUCTION_ORIGIN;
}

std::string get_base_url() {
    if (platform::environment_variable("WRENLIFT_DEV") == "1") return WRENLIFT_DEV_ORIGIN;
    return production_origin();
}

}  // namespace wrenlift
