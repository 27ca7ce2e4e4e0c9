#include "shared/config/distribution.hpp"

#include <cstdlib>
#include <string_view>

namespace wrenlift {

std::string production_origin() {
    const char* configured = std::getenv("WRENLIFT_DIST_URL");
    if (configured != nullptr) {
        std::string origin = configured;
        // Paths are appended as "/api/...", so a slash left at the end would double.
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (!origin.empty()) return origin;
    }
    return WRENLIFT_PRODUCTION_ORIGIN;
}

std::string get_base_url() {
    const char* dev = std::getenv("WRENLIFT_DEV");
    if (dev != nullptr && std::string_view(dev) == "1") return WRENLIFT_DEV_ORIGIN;
    return production_origin();
}

}  // namespace wrenlift
