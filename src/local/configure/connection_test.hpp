// A trial login with the chosen key, so that the user sees at once whether
// the configuration will work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace wrenlift {

// Runs `exit` on the server through ssh, which shares the console so that
// its own complaint (a refused key, an unknown host) is seen, and reports
// the outcome. Only an ssh that cannot be started is an error; a failed
// login is reported to the user and is not.
Status test_ssh_connection(const std::string& user, const std::string& ip,
                           const std::optional<std::filesystem::path>& key);

}  // namespace wrenlift
