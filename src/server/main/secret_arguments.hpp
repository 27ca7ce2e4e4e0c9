// Every local user can read a process's arguments (ps, /proc/PID/cmdline):
// the agent's secret values are wiped from its own as soon as it has read
// them, and never put into another program's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wrenlift {

// Where a secret value lies in the arguments (the program name first): the
// word and the offset of the value in it, 0 for "--db-password VALUE" and
// past the "=" for "--db-password=VALUE".
struct SecretValue {
    std::size_t word = 0;
    std::size_t offset = 0;

    bool operator==(const SecretValue&) const = default;
};

std::vector<SecretValue> find_secret_values(const std::vector<std::string>& args);

// Overwrites the bytes of each secret value in the process's own argument
// memory, which is what /proc/PID/cmdline reads; `args` is what argv held.
void wipe_secret_values(const std::vector<std::string>& args, char** argv);

// The arguments without the secret options and their values.
std::vector<std::string> without_secret_options(const std::vector<std::string>& args);

}  // namespace wrenlift
