// The database's own podman calls, run and read the way its provisioning
// needs: an outcome to look at, an output or an error naming the call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/container/podman_args.hpp"
#include "server/database/database_commands.hpp"

namespace wrenlift::database_podman {

struct PodmanOutcome {
    bool ok = false;
    std::string out;
    std::string err;
};

// The line of a program's complaint worth showing: podman's own "Error:"
// line when there is one, else the first.
std::string first_line(std::string_view text);

Result<PodmanOutcome> call_podman(const PodmanStore& store, const PodmanCall& call);
// The output of a call that must succeed; its failure names the call.
Result<std::string> podman_output(const PodmanStore& store, std::vector<std::string> args);
// `podman ... exists` answers with its status alone.
Result<bool> exists(const PodmanStore& store, std::vector<std::string> args);
// Forced, and asked again while the container is still there.
void remove_container(const PodmanStore& store, const std::string& container);

}  // namespace wrenlift::database_podman
