// Whose containers a deployment may touch. Container names are shared by
// everything on the server: two projects choosing the same name, or the
// owner's own containers, must never be taken for this project's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/container/podman_args.hpp"

namespace wrenlift {

// Whether `name` is one this project's deployments would use: the base
// itself or "{base}-N".
bool is_release_container_name(std::string_view name, std::string_view base);

// Refuses a base that a container of another project, or one no deployment
// made (no project label), already uses in a release container's name.
Status check_container_base_free(const std::vector<ContainerEntry>& containers, std::string_view base,
                                 std::string_view project);

}  // namespace wrenlift
