#include "server/deploy/rm.hpp"

#include <system_error>

#include "platform/file_lock.hpp"
#include "server/container/podman.hpp"
#include "server/database/provision.hpp"
#include "server/deploy/names.hpp"
#include "server/deploy/output.hpp"
#include "server/deploy/releases.hpp"
#include "server/deploy/tools.hpp"
#include "server/proxy/caddy.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Whether anything was there to remove.
Result<bool> remove_tree(const fs::path& path) {
    std::error_code ec;
    auto removed = fs::remove_all(path, ec);
    if (ec) return Error::os(ec);
    return removed > 0;
}

}  // namespace

Status run_server_rm(const ServerRm& rm, const ServerSettings& settings) {
    if (auto checked = check_project_name(rm.project); !checked) return checked;
    if (auto checked = check_domain(rm.domain); !checked) return checked;
    if (auto tools = check_tools(); !tools) return tools;

    const Podman podman(settings.podman);
    const Caddy caddy(settings.proxy, settings.state_root / "proxy");
    const ProjectPaths paths = project_paths(settings.state_root, rm.project);
    std::error_code ec;
    fs::create_directories(paths.lock.parent_path(), ec);
    if (ec) return Error::os(ec);
    auto lock = platform::FileLock::acquire(
        paths.lock, [&] { say("A deployment of " + rm.project + " is running; waiting for it to finish"); });
    if (!lock) return std::move(lock).error();

    bool removed_anything = false;
    const std::string label = "wrenlift.project=" + rm.project;
    auto containers = podman.containers_labelled(label);
    if (!containers) return std::move(containers).error();
    for (const std::string& id : *containers)
        if (auto removed = podman.remove_container(id); !removed) return removed;
    if (!containers->empty()) {
        say("Removed " + std::to_string(containers->size()) + " container(s) of " + rm.project);
        removed_anything = true;
    }
    if (auto removed = remove_database_containers(rm.project,
                                                  {settings.podman, settings.pull_never, settings.state_root},
                                                  [](std::string_view line) { say(line); });
        !removed)
        return removed;
    auto images = podman.images_labelled({label});
    if (!images) return std::move(images).error();
    if (auto removed = podman.remove_images(*images); !removed) return removed;
    if (!images->empty()) {
        say("Removed " + std::to_string(images->size()) + " image(s) of " + rm.project);
        removed_anything = true;
    }

    if (caddy.site(rm.project)) {
        if (auto unrouted = caddy.set_site(rm.project, std::nullopt); !unrouted) return unrouted;
        say("Removed the route for " + rm.domain);
        removed_anything = true;
    }
    for (const fs::path& path : {paths.project, fs::path("/tmp") / rm.project}) {
        auto removed = remove_tree(path);
        if (!removed) return std::move(removed).error();
        removed_anything = removed_anything || *removed;
    }
    // Taken while held: a push waiting for it starts afresh afterwards.
    fs::remove(paths.lock, ec);

    say(removed_anything ? "Removed " + rm.project + " from this server"
                         : "Nothing of " + rm.project + " is left on this server");
    return {};
}

}  // namespace wrenlift
