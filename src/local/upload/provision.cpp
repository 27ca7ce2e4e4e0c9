#include "local/upload/provision.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "local/console/console.hpp"
#include "local/ssh/agent_command.hpp"
#include "local/ssh/openssh.hpp"
#include "local/ssh/server_text.hpp"
#include "local/ssh/shell_word.hpp"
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
// The message, followed by the last line the server gave as its reason, if any.
std::string with_server_reason(std::string_view message, std::string_view errors) {
    const std::string reason = last_printable_line(errors);
    return reason.empty() ? std::string(message) : fmt::format("{}: {}", message, reason);
}

// Development mode: WRENLIFT_DEV set to anything readable as text, even "0"
// or an empty value.
bool development_mode() {
    auto value = platform::environment_variable("WRENLIFT_DEV");
    return value && is_valid_utf8(*value);
}

// What mktemp printed, if it is a name that it makes: the name then goes to
// scp, which may hand it to the server's shell.
std::optional<std::string> made_temp_name(std::string_view answer) {
    const std::string line = last_printable_line(answer);
    const std::string prefix = std::string(agent_path) + ".";
    if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    for (char c : std::string_view(line).substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    return line;
}

// The local build goes into a fresh file of the login user's own (mktemp
// makes it 0600), which then takes the agent's place by a rename, as the
// download does: the copy never writes into a file someone else left at the
// agent's path, nor through a link planted there.
Status upload_local_binary(const Config& config, const std::string& path) {
    say(fmt::format("🔧 Development mode: Using local server binary: {}", path));
    platform::Command make_temp = ssh_command(config, fmt::format("mktemp {}.XXXXXX", agent_path));
    make_temp.in = platform::Stream::null;
    make_temp.err = platform::Stream::pipe;
    auto made = platform::run_with_bounded_output(make_temp, server_answer_limit);
    if (!made) return std::move(made).error();
    auto temp = made->status.success() ? made_temp_name(made->out) : std::nullopt;
    if (!temp) return Error::message(with_server_reason("Failed to upload local server binary", made->err));
    auto temp_word = shell_word(*temp);
    if (!temp_word) return std::move(temp_word).error();
    auto copied = platform::run(scp_command(config, path, *temp));
    if (!copied) return std::move(copied).error();
    if (!copied->success()) {
        platform::Command remove = ssh_command(config, "rm -f " + *temp_word);
        remove.out = platform::Stream::null;
        remove.err = platform::Stream::null;
        (void)platform::run(remove);
        return Error::message("Failed to upload local server binary");
    }
    platform::Command install = ssh_command(
        config, fmt::format("chmod +x {0} && mv -f {0} {1} || {{ rm -f {0}; exit 1; }}", *temp_word, agent_path));
    install.in = platform::Stream::null;
    install.err = platform::Stream::pipe;
    auto installed = platform::run_with_bounded_output(install, server_answer_limit);
    if (!installed) return std::move(installed).error();
    if (!installed->status.success())
        return Error::message(with_server_reason(
            fmt::format("Cannot put the uploaded server binary in place at {}", agent_path), installed->err));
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
    uname.in = platform::Stream::null;
    uname.err = platform::Stream::pipe;
    auto detected = platform::run_with_bounded_output(uname, server_answer_limit);
    if (!detected) return std::move(detected).error();
    if (detected->out_cut_short)
        return Error::message(fmt::format("Failed to detect server architecture: the answer to uname -m goes on "
                                          "past {} KiB",
                                          server_answer_limit / 1024));
    if (!detected->status.success()) return Error::message("Failed to detect server architecture");
    // The answer is the last line: a login banner can come before it.
    const std::string arch = last_printable_line(detected->out);
    say(fmt::format("🔍 Detected server architecture: {}", arch));

    auto target = target_for_arch(arch);
    if (!target) return Error::message(fmt::format("Unsupported server architecture: {}", arch));

    if (development_mode()) {
        if (auto local = find_local_server_binary(target->target)) return upload_local_binary(config, *local);
        say("⚠️  Development mode enabled but no local binary found, falling back to remote download");
    }

    if (!target->download) return Error::message(fmt::format("Unsupported target: {}", target->target));
    platform::Command download = ssh_command(config, download_command(*target->download));
    download.in = platform::Stream::null;
    download.out = platform::Stream::null;
    download.err = platform::Stream::pipe;
    auto fetched = platform::run_with_bounded_output(download, server_answer_limit);
    if (!fetched) return std::move(fetched).error();
    // curl says why on its standard error: the last line is the later try's.
    if (!fetched->status.success())
        return Error::message(
            with_server_reason("Failed to download server binary on remote server", fetched->err));
    return {};
}

}  // namespace wrenlift
