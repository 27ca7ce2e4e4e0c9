// Registering the server's host keys in ~/.ssh/known_hosts, so that the ssh
// and scp runs that follow find the server known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// Scans the server's keys with ssh-keyscan and appends them unless the file
// already holds an entry for the server. A server that cannot be scanned
// only earns a warning.
Status add_to_known_hosts(const std::string& ip);

// The host names that the scanner's lines were written for: the address for
// the default port, "[address]:port" for another. These are the names ssh
// itself will look up.
std::vector<std::string> scanned_host_names(std::string_view scan_output);

// Whether a line of the file is an entry for one of the names: one of its
// comma-separated host patterns is the name (letter case aside, as ssh
// compares them), or it is a hashed entry ("|1|salt|hash") of the name.
// Marker lines (@cert-authority, @revoked) do not make a host known.
bool known_hosts_has_entry(std::string_view file_text, const std::vector<std::string>& names);

}  // namespace wrenlift
