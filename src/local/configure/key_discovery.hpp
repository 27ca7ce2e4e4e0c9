// The private keys a user keeps in ~/.ssh, found by what the files hold
// rather than by their names.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// The files of `ssh_dir` whose text, after leading white space, starts a PEM
// block ("-----BEGIN"), as `ssh_dir / name`, sorted. A missing directory
// has no keys; one that cannot be listed is an error. Public keys (*.pub),
// host lists (*.known_hosts) and `config` are not even opened; files that
// cannot be read as UTF-8 text are left out without complaint.
Result<std::vector<std::filesystem::path>> find_private_keys(const std::filesystem::path& ssh_dir);

}  // namespace wrenlift
