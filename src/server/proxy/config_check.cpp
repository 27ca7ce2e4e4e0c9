/*
 * Runs caddy's adapt command on a Caddyfile and sorts the outcome three ways: accepted, refused,
 * or not run. caddyfile_refusal keeps these apart as an empty optional, one holding caddy's words,
 * and an error. check_caddyfile builds on it and turns a refusal into an error too, so its result
 * is plain pass or fail.
 */
#include "server/proxy/config_check.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {
namespace {

// Read from the file rather than asked of the name service, which a
// statically linked program cannot load.
bool user_exists(std::string_view name) {
    auto passwd = platform::read_file("/etc/passwd");
    if (!passwd) return false;
    bool found = false;
    for_each_line(*passwd, [&](std::string_view line) {
        // The size test keeps the index at name.size() in range, and the colon demands the whole
        // name: "caddy:x:" matches, "caddy2:x:" does not.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
            found = true;
    });
    return found;
}

}  // namespace

Status check_caddyfile(const std::filesystem::path& caddyfile) {
    auto refusal = caddyfile_refusal(caddyfile);
    if (!refusal) return std::move(refusal).error();
    if (*refusal) return Error::message("caddy refused the site: " + **refusal);
    return {};
}

Result<std::optional<std::string>> caddyfile_refusal(const std::filesystem::path& caddyfile) {
    std::vector<std::string> adapt{"caddy",     "adapt",    "--config", path_text(caddyfile),
                                   "--adapter", "caddyfile"};
    platform::Command command;
    if (platform::is_superuser() && user_exists(caddy_user) && platform::is_on_search_path("runuser")) {
        command.program = "runuser";
        command.args = {"-u", caddy_user, "--"};
        // The word caddy stays in the list here, since runuser takes the command after "--"; the
        // other branch makes it the program instead.
        command.args.insert(command.args.end(), adapt.begin(), adapt.end());
    } else {
        command.program = adapt.front();
        command.args.assign(adapt.begin() + 1, adapt.end());
    }
    // A folder caddy's user may enter, whichever this process started in.
    command.working_dir = path_text(caddyfile.parent_path());
    auto run = platform::run_captured(std::move(command));
    if (!run) return std::move(run).error();
    if (!run->status.success()) return std::optional<std::string>(caddy_refusal(run->err + run->out));
    return std::optional<std::string>();
}

}  // namespace wrenlift
