// The server a project's databases run on, as the database code sees it:
// podman's store, the agent's state root and systemd's unit folder, and where
// progress is told.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "server/container/podman_args.hpp"

namespace wrenlift {

struct DatabaseHost {
    PodmanStore podman;
    bool pull_never = false;
    std::filesystem::path state_root;  // credentials under databases/{project}/
    // Where the unit that loads the network isolation rules at boot goes.
    std::filesystem::path systemd_unit_dir;
};

using Say = std::function<void(std::string_view line)>;

}  // namespace wrenlift
