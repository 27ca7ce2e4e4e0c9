// The checks that every value from the command line passes before the agent
// changes anything: each ends up in a path, a container or image name, or
// the proxy's configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

// Letters, digits, "_", "." and "-", starting with a letter or digit, at most
// 63 characters: usable as a directory, a container name and (lower-cased)
// an image name.
Status check_project_name(std::string_view name);
Status check_container_name(std::string_view name);

// A host name: labels of letters, digits and "-" joined by ".", or an IPv4
// address; nothing that could break out of the proxy's configuration.
Status check_domain(std::string_view domain);

// The project named by the push's --project path: the directory's last
// component, which must be a valid project name.
Result<std::string> project_from_directory(const std::filesystem::path& directory);

// "localhost/wrenlift-{project, lower-cased}:{release}"
std::string image_tag(std::string_view project, std::string_view release);

}  // namespace wrenlift
