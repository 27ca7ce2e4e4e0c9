/*
 * Works out which release of a project is really live and removes what interrupted deployments
 * left. Findings are gathered from podman, the site file and the disk, a plan is computed from
 * them without side effects, and only then is anything removed. The live record is corrected last,
 * so a run that stops early finds the same mismatch next time. Callers must keep other deployments
 * of the project out while it runs.
 */
#include "server/deploy/reconcile.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "server/deploy/names.hpp"
#include "server/deploy/output.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Matches on the published host port, not on the container's name. A container that has the port
// but no readable release number is passed over, as it could not be recorded as live.
std::optional<LiveRelease> routed_release(const ProjectFindings& found) {
    if (!found.route || !found.route->upstream_port) return std::nullopt;
    for (const ContainerEntry& container : found.containers) {
        const auto& ports = container.host_ports;
        if (std::find(ports.begin(), ports.end(), *found.route->upstream_port) == ports.end()) continue;
        if (auto release = parse_release_number(container.release))
            return LiveRelease{*release, container.name};
    }
    return std::nullopt;
}

// The record counts only while a container of that name is still there; otherwise it would name a
// release that nothing serves.
std::optional<LiveRelease> recorded_release(const ProjectFindings& found) {
    if (!found.record) return std::nullopt;
    for (const ContainerEntry& container : found.containers)
        if (container.name == found.record->container) return found.record;
    return std::nullopt;
}

}  // namespace

ReconcilePlan plan_reconcile(const ProjectFindings& found, std::size_t keep) {
    ReconcilePlan plan;
    // The route wins over the record. If a push was killed after switching from release 4 to 5 but
    // before recording it, the record still says 4, yet 5 is live and the container of 4 is
    // removed.
    plan.live = routed_release(found);
    if (!plan.live) plan.live = recorded_release(found);

    for (const ContainerEntry& container : found.containers)
        if (!plan.live || container.name != plan.live->container)
            plan.containers_to_remove.push_back(container.name);

    // A set, because the same release can turn up as folder, image and container but must be
    // planned once.
    std::set<unsigned> releases(found.release_dirs.begin(), found.release_dirs.end());
    releases.insert(found.image_releases.begin(), found.image_releases.end());
    for (const ContainerEntry& container : found.containers)
        if (auto release = parse_release_number(container.release)) releases.insert(*release);
    // A release above the last one that went live was never switched to.
    const unsigned newest_served = plan.live ? plan.live->release : found.record ? found.record->release : 0;
    std::vector<unsigned> served;
    // With release 4 live and 2 to 5 found, 5 is unserved and 2, 3 and 4 go on to pruning. With
    // neither a live release nor a record the bound is 0, so every release numbered from 1 counts
    // as unserved.
    for (unsigned release : releases) {
        if (release > newest_served)
            plan.unserved_releases.push_back(release);
        else
            served.push_back(release);
    }
    std::optional<unsigned> live_number;
    if (plan.live) live_number = plan.live->release;
    plan.pruned_releases = releases_to_prune(served, live_number, keep);
    return plan;
}

Result<ProjectState> reconcile_project(const Podman& podman, const Caddy& caddy, const std::string& project,
                                       const ProjectPaths& paths, std::size_t keep) {
    ProjectFindings found;
    auto containers = podman.containers();
    if (!containers) return std::move(containers).error();
    for (ContainerEntry& container : *containers)
        if (container.project == project) found.containers.push_back(std::move(container));
    if (auto site = caddy.site(project)) found.route = parse_site_route(*site);
    if (auto text = platform::read_file(paths.live)) found.record = parse_live_release(*text);
    found.release_dirs = list_releases(paths.releases);
    const std::string label = "wrenlift.project=" + project;
    auto tags = podman.image_tags_labelled(label);
    if (!tags) return std::move(tags).error();
    // An empty release leaves the repository and its colon, so the rest of a matching tag is the
    // number. Images with the project's label but another name, or a tag that is no number, are
    // skipped.
    const std::string tag_prefix = image_tag(project, "");
    for (const std::string& tag : *tags)
        if (tag.compare(0, tag_prefix.size(), tag_prefix) == 0)
            if (auto release = parse_release_number(std::string_view(tag).substr(tag_prefix.size())))
                found.image_releases.push_back(*release);

    const ReconcilePlan plan = plan_reconcile(found, keep);
    if (!plan.containers_to_remove.empty()) {
        say("Removing container(s) no route or record points to, left by an interrupted deployment: " +
            join(plan.containers_to_remove, ", "));
        // Containers go before images, which podman would otherwise report as in use. The first
        // failure ends the run with an error, so no deployment starts on a half-cleared project.
        for (const std::string& container : plan.containers_to_remove)
            if (auto removed = podman.remove_container(container); !removed)
                return std::move(removed).error();
    }
    std::vector<unsigned> releases = plan.pruned_releases;
    releases.insert(releases.end(), plan.unserved_releases.begin(), plan.unserved_releases.end());
    for (unsigned release : plan.unserved_releases)
        say("Removing release " + std::to_string(release) + " of " + project + ", which never went live");
    // A release removed only in part is found again next time through the image or folder that is
    // left.
    for (unsigned release : releases) {
        if (auto removed = podman.remove_image(image_tag(project, std::to_string(release))); !removed)
            return std::move(removed).error();
        std::error_code ec;
        fs::remove_all(paths.releases / std::to_string(release), ec);
        if (ec) return Error::os(ec);
    }
    if (!releases.empty()) {
        if (auto removed = podman.remove_dangling_images(label); !removed) return std::move(removed).error();
    }

    // If a live release differs from the record it came from the route, since the fallback returns
    // the record itself. No live release with a record present means that the recorded container
    // is gone, so the file is deleted. When both are empty nothing is written.
    if (plan.live != found.record) {
        if (plan.live) {
            say("The route sends " + project + " to release " + std::to_string(plan.live->release) +
                ": recording it as live");
            if (auto recorded = platform::write_file_atomically(paths.live, format_live_release(*plan.live));
                !recorded)
                return std::move(recorded).error();
        } else {
            std::error_code ec;
            fs::remove(paths.live, ec);
            if (ec) return Error::os(ec);
        }
    }
    return ProjectState{plan.live, found.route};
}

}  // namespace wrenlift
