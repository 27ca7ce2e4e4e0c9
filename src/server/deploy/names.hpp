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

// At most 63 letters and digits, in runs joined by one ".", one or two "_"
// or any number of "-": usable as a directory, a container name and
// (lower-cased) an image name, which is the strictest of the three.
Status check_project_name(std::string_view name);
// Any name an earlier agent may have taken for a project (letters, digits,
// "_", "." and "-", starting with a letter or digit), so that what it left
// can still be removed.
Status check_removable_project_name(std::string_view name);
Status check_container_name(std::string_view name);

// A host name: labels of letters, digits and "-" joined by ".", or an IPv4
// address; nothing that could break out of the proxy's configuration.
// Host names have no case: the normalized form is lower-case.
Result<std::string> normalized_domain(std::string_view domain);
Status check_domain(std::string_view domain);

// The project named by the push's --project path: the directory's last
// component, which must be a valid project name.
Result<std::string> project_from_directory(const std::filesystem::path& directory);

// "localhost/wrenlift-{project, lower-cased}", with the positions of its
// capitals after it when it has any: two projects never share one.
std::string image_repository(std::string_view project);
// "{repository}:{release}"
std::string image_tag(std::string_view project, std::string_view release);

}  // namespace wrenlift
