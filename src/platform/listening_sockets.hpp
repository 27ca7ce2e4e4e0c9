// Which processes listen on which TCP ports of this machine, read from
// Linux's /proc alone: what tells whether a port another program needs is
// free, and who holds it when it is not.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wrenlift::platform {

struct ListeningSocket {
    std::uint16_t port = 0;
    // The socket's inode, which is how its holders' descriptors name it.
    std::uint64_t inode = 0;
    // Bound to a loopback address (127.0.0.0/8, ::1): reached from inside
    // its network namespace only.
    bool loopback = false;

    bool operator==(const ListeningSocket&) const = default;
};

// The listening sockets in the text of /proc/net/tcp or /proc/net/tcp6:
// sockets in any other state, and lines that cannot be read, are left out.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view proc_net_tcp);

// The listening TCP sockets, IPv4 and IPv6, of this network namespace.
Result<std::vector<ListeningSocket>> listening_tcp_sockets();
// Those of the network namespace the process runs in (a container's).
Result<std::vector<ListeningSocket>> listening_tcp_sockets_of(int pid);

struct SocketHolder {
    int pid = 0;
    std::string name;  // /proc/PID/comm: the program's name, cut to 15 bytes
};

// The processes that hold each of these sockets open, in pid order. A socket
// whose holders cannot be read (another user's processes, without the
// rights to look) is absent.
std::map<std::uint64_t, std::vector<SocketHolder>> socket_holders(const std::set<std::uint64_t>& inodes);

}  // namespace wrenlift::platform
