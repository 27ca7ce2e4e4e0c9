#include "server/deploy/bootstrap.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "platform/system.hpp"
#include "server/deploy/output.hpp"

namespace wrenlift {
namespace {

// An item counts as present when either its program or one of its places is found; program is null
// for a helper looked for only at fixed paths.
struct Needed {
    const char* package;
    // The program on the search path, or else the fixed places podman's
    // packages put a helper that is not meant to be on it.
    const char* program;
    std::vector<const char*> places;
};

const std::vector<Needed>& needed() {
    static const std::vector<Needed> list{
        {"podman", "podman", {}},
        {"caddy", "caddy", {}},
        {"slirp4netns", "slirp4netns", {}},
        {"netavark", nullptr, {"/usr/lib/podman/netavark", "/usr/libexec/podman/netavark"}},
        // Only recommended by netavark, so left out by an install without
        // recommends; without it a project's network has no names and the app
        // cannot find its database.
        {"aardvark-dns", nullptr, {"/usr/lib/podman/aardvark-dns", "/usr/libexec/podman/aardvark-dns"}},
        {"catatonit", "catatonit", {"/usr/libexec/podman/catatonit", "/usr/lib/podman/catatonit"}},
        // netavark sets up a project's network (its database's) through
        // iptables, which Debian's podman only suggests; without it every
        // such network fails with a bare "No such file or directory".
        {"iptables", "iptables", {"/usr/sbin/iptables", "/sbin/iptables"}},
    };
    return list;
}

bool is_installed(const char* program, const std::vector<const char*>& places) {
    if (program != nullptr && platform::is_on_search_path(program)) return true;
    std::error_code ec;
    for (const char* place : places)
        if (std::filesystem::is_regular_file(place, ec)) return true;
    return false;
}

std::string last_line_of(std::string_view text) {
    // Trimmed first because command output usually ends in a line break: without this, the text
    // after the last break would be empty rather than the last message.
    text = trim(text);
    const std::size_t end = text.rfind('\n');
    return std::string(end == std::string_view::npos ? text : trim(text.substr(end + 1)));
}

std::string install_command(const std::vector<std::string>& packages) {
    return "apt-get " + join(apt_install_args(packages), " ");
}

void start_caddy() {
    if (!platform::systemd_runs()) return;
    say("Starting caddy and enabling it at boot (systemctl enable --now caddy)");
    auto started = platform::run_captured(platform::Command{"systemctl", {"enable", "--now", "caddy"}});
    if (!started || !started->status.success())
        say("Warning: caddy did not start: " +
            (started ? std::string(trim(started->err)) : started.error().text()) +
            "; start it with: systemctl enable --now caddy");
}

}  // namespace

std::vector<std::string> missing_server_packages(const ProgramPresence& present) {
    std::vector<std::string> missing;
    for (const Needed& item : needed())
        if (!present(item.program, item.places)) missing.emplace_back(item.package);
    return missing;
}

std::vector<std::string> missing_server_packages() { return missing_server_packages(is_installed); }

std::vector<std::string> apt_install_args(const std::vector<std::string>& packages) {
    std::vector<std::string> args{"install", "-y", "--no-install-recommends"};
    args.insert(args.end(), packages.begin(), packages.end());
    return args;
}

Status install_missing_server_packages() {
    const std::vector<std::string> missing = missing_server_packages();
    if (missing.empty()) return {};
    const std::string lacks = "This server lacks the Debian packages " + join(missing, " ") +
                              ", which the agent runs the projects with";
    // Without the means to install them, the checks that follow name what
    // is missing and stop the push; this line gives the one command.
    if (!platform::is_on_search_path("apt-get")) {
        say("Warning: " + lacks +
            "; this is no Debian or Ubuntu server (no apt-get): install them with the " +
            "system's own tools, or on Debian with: " + install_command(missing));
        return {};
    }
    if (!platform::is_superuser()) {
        say("Warning: " + lacks + "; install them as root with: " + install_command(missing));
        return {};
    }
    say(lacks + "; installing them: " + install_command(missing));
    platform::Command apt{"apt-get", apt_install_args(missing)};
    apt.env = {"DEBIAN_FRONTEND=noninteractive"};
    auto run =
        platform::run_streamed(std::move(apt), [](std::string_view line) { say("  " + std::string(line)); });
    if (!run) return std::move(run).error();
    if (!run->status.success())
        return Error::message(install_command(missing) + " failed with exit code " +
                              std::to_string(run->status.code) + ": " + last_line_of(run->err));
    const bool caddy_installed =
        std::find(missing.begin(), missing.end(), std::string("caddy")) != missing.end();
    if (caddy_installed) start_caddy();
    return {};
}

}  // namespace wrenlift
