#include "server/deploy/rm.hpp"

#include <system_error>

#include "platform/file_lock.hpp"
#include "server/container/podman.hpp"
#include "server/database/provision.hpp"
#include "server/deploy/caddy_ports.hpp"
#include "server/deploy/names.hpp"
#include "server/deploy/output.hpp"
#include "server/deploy/releases.hpp"
#include "server/deploy/tools.hpp"
#include "server/proxy/caddy.hpp"
#include "server/proxy/site_domain.hpp"
#include "server/proxy/site_route.hpp"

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

// The project's own route is what goes, whichever domain was named: the
// line says which, and that a domain of another project stays served.
std::string removed_route(const ServerRm& rm, const std::string& site) {
    const std::optional<std::string> routed = site_domain(site);
    if (!routed) return "Removed the route of " + rm.project;
    std::string line = "Removed the route for " + *routed;
    auto named = normalized_domain(rm.domain);
    if (named && *named != *routed)
        line += " (" + *named + " is not routed to " + rm.project + " and was left as it is)";
    return line;
}

}  // namespace

Status run_server_rm(const ServerRm& rm, const ServerSettings& settings) {
    if (auto checked = check_removable_project_name(rm.project); !checked) return checked;
    if (auto checked = check_domain(rm.domain); !checked) return checked;
    if (auto ports = check_caddy_ports(settings); !ports) return ports;
    if (auto ready = check_server_prerequisites(settings); !ready) return ready;

    const Podman podman(settings.podman);
    const Caddy caddy(settings.proxy, settings.state_root / "proxy", say);
    const ProjectPaths paths = project_paths(settings.state_root, rm.project);
    std::error_code ec;
    fs::create_directories(paths.lock.parent_path(), ec);
    if (ec) return Error::os(ec);
    auto lock = platform::FileLock::acquire(
        paths.lock, [&] { say("A deployment of " + rm.project + " is running; waiting for it to finish"); });
    if (!lock) return std::move(lock).error();

    // The route goes first, and nothing else unless the proxy took that:
    // containers removed while the proxy still routes to them would leave
    // the domain answering errors. A repeated rm loads the configuration
    // even when the site file is already gone, so the proxy always ends up
    // serving what the site files say.
    bool removed_anything = false;
    const std::optional<std::string> site = caddy.site(rm.project);
    Status unrouted;
    if (site) {
        unrouted = caddy.set_site(rm.project, std::nullopt);
    } else if (fs::exists(settings.state_root / "proxy" / "sites", ec)) {
        // (With no sites folder the proxy was never configured from here.)
        unrouted = caddy.reload();
    }
    if (!unrouted) {
        if (site) (void)caddy.set_site(rm.project, site);
        return Error::message(
            "The route of " + rm.project +
            " could not be removed, so nothing was (run rm again once the proxy answers): " +
            unrouted.error().text());
    }
    if (site) {
        say(removed_route(rm, *site));
        removed_anything = true;
    }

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
                                                  {settings.podman, settings.pull_never, settings.state_root,
                                                   settings.systemd_unit_dir},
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
