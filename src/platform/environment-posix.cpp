/*
 * Copies argv and environment values into owned strings, their bytes unconverted.
 */
#include <cstdlib>

#include "platform/environment.hpp"

namespace wrenlift::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // A variable set to nothing is not null here and yields an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace wrenlift::platform
