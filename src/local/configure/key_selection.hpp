// Which private key the configuration names: found in ~/.ssh, chosen from a
// menu when there are several, then tried against the server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace wrenlift {

// The chosen key, or none for the SSH agent and the client's default keys.
// Standard input is read only when there are two or more keys; the trial
// login runs only when both user and ip are non-empty, and its outcome does
// not change the result.
Result<std::optional<std::filesystem::path>> detect_and_select_ssh_key(const std::string& user,
                                                                       const std::string& ip);

}  // namespace wrenlift
