// Installing the server agent at /tmp/wrenlift-server for the server's
// processor: fetched by the server itself from the distribution service, or
// in development mode copied up from a local build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shared/config/config.hpp"

namespace wrenlift {

struct ServerTarget {
    std::string_view target;                      // e.g. "x86_64-unknown-linux-musl"
    std::optional<std::string_view> download;     // "amd64" / "arm64", none for armv7
    std::optional<std::string_view> local_build;  // developer build name, none for armv7
};

// The target for what `uname -m` printed, or none for an unsupported name.
std::optional<ServerTarget> target_for_arch(std::string_view arch);

Status upload_server_binary(const Config& config);

// target/{build}/release/wrenlift-server, else .../debug/..., relative to the
// current directory; the first that exists.
std::optional<std::string> find_local_server_binary(std::string_view target);

// The server-side command that fetches the agent: the versioned address
// first, the unversioned one as fallback. The download lands in a fresh
// temporary file that takes the agent's place only once it is complete, so
// a transfer cut short leaves the installed agent as it was; a transfer that
// stalls is given up, like the program's own requests.
std::string download_command(std::string_view download_name);

}  // namespace wrenlift
