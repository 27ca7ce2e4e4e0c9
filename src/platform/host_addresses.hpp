// The addresses a name stands for and the addresses this machine has, as
// text ("192.0.2.1", "2001:db8::1"): what tells whether a domain points here.
#pragma once

#include <string>
#include <vector>

namespace wrenlift::platform {

// The name's A and AAAA records as the system's resolver answers them
// (hosts file included), without duplicates; none when it has none or the
// lookup fails.
std::vector<std::string> resolved_addresses(const std::string& name);

// The addresses of this machine's network interfaces that are up, loopback
// ones included.
std::vector<std::string> interface_addresses();

}  // namespace wrenlift::platform
