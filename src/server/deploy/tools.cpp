/*
 * Checks the server for what a deployment relies on and words each problem together with its
 * remedy. The prerequisite check gathers the problems before failing, so that one run shows them
 * together. The reboot check is separate because it only warns and cannot stop its caller.
 */
#include "server/deploy/tools.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "platform/system.hpp"
#include "server/deploy/output.hpp"
#include "server/proxy/admin_api.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// The tool's name doubles as the package name, so a tool packaged under another name would need
// its own wording.
std::string not_installed(std::string_view tool) {
    return std::string(tool) + " is not installed on this server: install the package " + std::string(tool) +
           " (apt-get install " + std::string(tool) + ")";
}

// Returns nothing when the file can be written or, if it does not exist yet, can be created. Both
// cases matter because an absent file is not a problem in itself.
std::optional<std::string> caddyfile_problem(const fs::path& caddyfile) {
    std::error_code ec;
    const std::string setting = " (or set WRENLIFT_SERVER_CADDYFILE to the file caddy is started with)";
    if (fs::exists(caddyfile, ec)) {
        if (!fs::is_regular_file(caddyfile, ec))
            return display_path(caddyfile) + " is not a regular file" + setting;
        if (!platform::is_writable(caddyfile))
            return "caddy's configuration " + display_path(caddyfile) + " cannot be written" + setting;
        return std::nullopt;
    }
    // The file is absent, so what counts now is its folder: it must exist and accept a new file.
    const fs::path folder = caddyfile.parent_path();
    if (!fs::is_directory(folder, ec))
        return "There is no " + display_path(folder) +
               " for caddy's configuration: install the package caddy (apt-get install caddy)" + setting;
    if (!platform::is_writable(folder))
        return "caddy's configuration cannot be created in " + display_path(folder) + setting;
    return std::nullopt;
}

}  // namespace

// Only looks and changes nothing, and its final message tells the user so. Callers therefore have
// to run it before their first change, as run_server_rm does before it even takes the lock.
Status check_server_prerequisites(const ServerSettings& settings) {
    std::vector<std::string> missing;
    for (std::string_view tool : {"podman", "caddy"})
        if (!platform::is_on_search_path(tool)) missing.push_back(not_installed(tool));
    // Without caddy installed neither its service nor its file can be there:
    // installing it is the one thing to do.
    if (platform::is_on_search_path("caddy")) {
        // The service and the file are checked independently, so a stopped caddy does not hide an
        // unwritable Caddyfile.
        if (auto answering = check_admin_api(settings.proxy); !answering)
            missing.push_back(answering.error().text());
        if (auto problem = caddyfile_problem(settings.proxy.caddyfile)) missing.push_back(*problem);
    }
    if (missing.empty()) return {};
    // A single problem is the error itself. With two, such as podman absent and the Caddyfile not
    // writable, both are said first and the error then speaks of 2 things.
    if (missing.size() == 1) return Error::message(missing.front());
    // The error is one line: each piece gets a line of its own before it.
    for (const std::string& line : missing) say(line);
    return Error::message("This server lacks " + std::to_string(missing.size()) +
                          " things the agent needs, listed above; nothing was changed");
}

void warn_if_containers_stay_down_after_reboot() {
    if (!platform::systemd_runs()) return;
    auto enabled =
        platform::run_captured(platform::Command{"systemctl", {"is-enabled", "podman-restart.service"}});
    // systemctl is-enabled exits with 0 for an enabled unit. Failing to run it at all leads to the
    // warning too, since the unit is then not known to be enabled.
    if (enabled && enabled->status.success()) return;
    say("Warning: podman-restart.service is not enabled, so the containers will not start again after a "
        "reboot; enable it with: systemctl enable podman-restart.service");
}

}  // namespace wrenlift
