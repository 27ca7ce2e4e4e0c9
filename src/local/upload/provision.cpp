/*
 * Puts the agent on the server over ssh. What `uname -m` prints there picks a row of the table
 * below, and that row decides the rest: which local build may be copied up in development mode,
 * and which download name the server fetches for itself. Without a local build, development mode
 * falls back to the download; a copy that fails is returned as an error instead.
 */
#include "local/upload/provision.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "local/console/console.hpp"
#include "local/ssh/agent_command.hpp"
#include "local/ssh/openssh.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "shared/config/distribution.hpp"

namespace wrenlift {
namespace {

// Both spellings of 64-bit ARM lead to the same names. armv7l is recognised but has neither a
// download nor a local build, so upload_server_binary turns it down by target name rather than as
// an unknown architecture.
constexpr std::array<std::pair<std::string_view, ServerTarget>, 4> server_targets{{
    {"x86_64", {"x86_64-unknown-linux-musl", "amd64", "x86_64-unknown-linux-gnu"}},
    {"aarch64", {"aarch64-unknown-linux-musl", "arm64", "aarch64-unknown-linux-gnu"}},
    {"arm64", {"aarch64-unknown-linux-musl", "arm64", "aarch64-unknown-linux-gnu"}},
    {"armv7l", {"armv7-unknown-linux-musleabihf", std::nullopt, std::nullopt}},
}};

// The pointer leads into the constexpr table, so it stays valid after the call. Two rows share the
// aarch64 target; the first is found, and the second holds the same values.
const ServerTarget* find_target(std::string_view target) {
    for (const auto& [arch, entry] : server_targets)
        if (entry.target == target) return &entry;
    return nullptr;
}

// Development mode: WRENLIFT_DEV set to anything readable as text, even "0"
// or an empty value.
bool development_mode() {
    auto value = platform::environment_variable("WRENLIFT_DEV");
    return value && is_valid_utf8(*value);
}

Status upload_local_binary(const Config& config, const std::string& path) {
    say(fmt::format("🔧 Development mode: Using local server binary: {}", path));
    auto copied = platform::run(scp_command(config, path, agent_path));
    if (!copied) return std::move(copied).error();
    // scp ran but reported failure; the check above is for scp not running at all.
    if (!copied->success()) return Error::message("Failed to upload local server binary");
    platform::Command chmod = ssh_command(config, fmt::format("chmod +x {}", agent_path));
    chmod.out = platform::Stream::null;
    chmod.err = platform::Stream::null;
    if (auto started = platform::run(chmod); !started) return std::move(started).error();
    say("✅ Local server binary uploaded and made executable");
    return {};
}

}  // namespace

// The match is exact, so the caller has to strip the newline that `uname` prints.
std::optional<ServerTarget> target_for_arch(std::string_view arch) {
    for (const auto& [name, entry] : server_targets)
        if (name == arch) return entry;
    return std::nullopt;
}

std::optional<std::string> find_local_server_binary(std::string_view target) {
    const ServerTarget* entry = find_target(target);
    if (entry == nullptr || !entry->local_build) return std::nullopt;
    for (std::string_view profile : {"release", "debug"}) {
        std::string candidate = fmt::format("target/{}/{}/wrenlift-server", *entry->local_build, profile);
        std::error_code ec;
        // symlink_status looks at the link itself, so a link counts as found whatever it points
        // to. With the error code passed in, a path that cannot be examined counts as missing
        // instead of throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    }
    return std::nullopt;
}

std::string download_command(std::string_view download_name) {
    std::string origin = production_origin();
    std::string fallback = fmt::format("{}/api/download/server/linux-{}", origin, download_name);
    // The versioned address is the fallback with the version as one more path segment:
    // .../linux-amd64, then .../linux-amd64/<version>.
    std::string versioned = fmt::format("{}/{}", fallback, Config::get_version());
    // curl -o writes into the file as the bytes come and keeps what it got
    // on failure; over an agent installed before, that would leave a partial
    // file that is still executable. mv replaces a link planted at the path
    // instead of writing through it.
    constexpr std::string_view fetch = "curl -fsSL --connect-timeout 30 --speed-limit 1 --speed-time 30";
    // Doubled braces are fmt's escape for the shell's own. The temporary file sits beside the
    // agent, so mv is a rename within one directory. A failure of both fetches, of chmod or of mv
    // reaches the last group, which deletes the temporary file and exits 1.
    return fmt::format(
        "t=$(mktemp {2}.XXXXXX) && {{ {3} {0} -o \"$t\" || {3} {1} -o \"$t\"; }} && chmod +x \"$t\" && "
        "mv -f \"$t\" {2} || {{ rm -f \"$t\"; exit 1; }}",
        versioned, fallback, agent_path, fetch);
}

Status upload_server_binary(const Config& config) {
    platform::Command uname = ssh_command(config, "uname -m");
    // With an empty standard input, ssh cannot swallow input meant for this program.
    uname.in = platform::Stream::null;
    auto detected = platform::run_captured(uname);
    if (!detected) return std::move(detected).error();
    if (!detected->status.success()) return Error::message("Failed to detect server architecture");
    std::string arch(trim(utf8_lossy(detected->out)));
    say(fmt::format("🔍 Detected server architecture: {}", arch));

    auto target = target_for_arch(arch);
    if (!target) return Error::message(fmt::format("Unsupported server architecture: {}", arch));

    if (development_mode()) {
        if (auto local = find_local_server_binary(target->target)) return upload_local_binary(config, *local);
        say("⚠️  Development mode enabled but no local binary found, falling back to remote download");
    }

    // armv7l ends here in development mode too, since it has no local build either.
    if (!target->download) return Error::message(fmt::format("Unsupported target: {}", target->target));
    platform::Command download = ssh_command(config, download_command(*target->download));
    download.out = platform::Stream::null;
    download.err = platform::Stream::null;
    auto fetched = platform::run(download);
    if (!fetched) return std::move(fetched).error();
    // ssh passes on the remote command's exit status, so the `exit 1` of download_command shows up
    // here.
    if (!fetched->success()) return Error::message("Failed to download server binary on remote server");
    return {};
}

}  // namespace wrenlift
