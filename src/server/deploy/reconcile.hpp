// Making a project's state on disk agree with what is really running, before
// a deployment or a removal starts. An agent that was killed (or lost its
// connection) half way leaves containers, images and release folders behind,
// and may have switched the route without recording it: the route is what
// users reach, so it decides which release is live.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "server/container/podman.hpp"
#include "server/deploy/releases.hpp"
#include "server/proxy/caddy.hpp"
#include "server/proxy/site_route.hpp"

namespace wrenlift {

// What is there, as found.
struct ProjectFindings {
    std::vector<ContainerEntry> containers;  // the project's, by label
    std::optional<SiteRoute> route;          // from the project's site file
    std::optional<LiveRelease> record;       // the live file
    std::vector<unsigned> release_dirs;
    std::vector<unsigned> image_releases;  // releases with a tagged image
};

// What to do about it.
struct ReconcilePlan {
    std::optional<LiveRelease> live;
    std::vector<std::string> containers_to_remove;
    // Folder and image each: those above the live one, never switched to,
    // and those beyond the number kept.
    std::vector<unsigned> unserved_releases;
    std::vector<unsigned> pruned_releases;
};

// The live release is the one whose container publishes the port the route
// sends requests to; without a route, the recorded one while its container
// exists. Every other container goes; releases newer than the live one
// never served and go; of the rest, `keep` are kept, the live one among them.
ReconcilePlan plan_reconcile(const ProjectFindings& found, std::size_t keep);

struct ProjectState {
    std::optional<LiveRelease> live;
    std::optional<SiteRoute> route;
};

// Finds, plans and carries out the plan, saying what it removed; the live
// record is rewritten to name the live release (or removed when none is).
Result<ProjectState> reconcile_project(const Podman& podman, const Caddy& caddy, const std::string& project,
                                       const ProjectPaths& paths, std::size_t keep);

}  // namespace wrenlift
