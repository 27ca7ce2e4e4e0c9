/*
 * Decides whether a container name falls within the names derived from a base, and refuses a base
 * when such a name is held by a container outside the project.
 */
#include "server/deploy/container_names.hpp"

#include <algorithm>
#include <cctype>

namespace wrenlift {

bool is_release_container_name(std::string_view name, std::string_view base) {
    if (name == base) return true;
    // The length check asks for at least one character after the dash, since all_of accepts an
    // empty range. With base "web", "web-12" matches, while "web-" and "web-api" do not.
    if (name.size() < base.size() + 2 || name.substr(0, base.size()) != base || name[base.size()] != '-')
        return false;
    std::string_view number = name.substr(base.size() + 1);
    return std::all_of(number.begin(), number.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

Status check_container_base_free(const std::vector<ContainerEntry>& containers, std::string_view base,
                                 std::string_view project) {
    for (const ContainerEntry& container : containers) {
        // The project's own containers are passed over, so a repeated push with the same base is
        // accepted. A foreign container called "web-2" blocks the base "web" even if "web-2" is
        // that project's whole base.
        if (!is_release_container_name(container.name, base) || container.project == project) continue;
        const std::string owner = container.project.empty() ? "is not one of wrenlift's deployments"
                                                            : "belongs to the project " + container.project;
        return Error::message("The container name " + std::string(base) + " is taken: the container " +
                              container.name + " " + owner +
                              ". Choose another name with --container; nothing was changed");
    }
    return {};
}

}  // namespace wrenlift
