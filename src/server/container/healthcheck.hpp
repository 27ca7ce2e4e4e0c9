// What podman tells of a container's HEALTHCHECK and of the runs of it that
// it started, read from `podman inspect` with the formats here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlift {

struct ImageHealthcheck {
    std::string test;  // "CMD-SHELL test -f /ok"
    // The image's --timeout for one run, podman's default when it set none.
    std::chrono::milliseconds timeout{0};
};

// podman's own default for a check without --timeout.
inline constexpr std::chrono::seconds default_healthcheck_timeout{30};

// The format for `podman inspect --type container`, and its output read:
// none when the container has no check, or its image turned a parent's
// check off (NONE).
extern const char* const healthcheck_format;
std::optional<ImageHealthcheck> parse_healthcheck(std::string_view inspected);

// The container's exec sessions (a health check run is one), with what it
// takes to find the process each one runs: podman keeps that process's pid
// in the session's folder under the container's static folder.
struct ExecSessions {
    int container_pid = 0;  // the container's first process, on this machine
    std::string static_dir;
    std::vector<std::string> ids;
};

extern const char* const exec_sessions_format;
// None when the text is not what the format gives (a container that is not
// running has no pid).
std::optional<ExecSessions> parse_exec_sessions(std::string_view inspected);

// The sessions of `after` that `before` did not have.
std::vector<std::string> new_sessions(const ExecSessions& before, const ExecSessions& after);

}  // namespace wrenlift
