// Each project's network is reachable only from itself. podman's own
// isolation (netavark's "isolate" option) keeps project networks apart from
// one another but lets in the default network, and nothing of podman's stops
// a neighbour on the server's LAN that routes to the containers' addresses,
// or that sends to 127.0.0.1 through the server, where a port published on
// 127.0.0.1 is forwarded to the container before any routing decision. The
// agent's own rules drop what could only come from there: in the filter
// table, a new connection forwarded into a project's bridge from anywhere
// else (one that a port published on the host's own addresses forwards is
// left alone); in the raw table, which every packet meets before that
// forwarding, anything for 127.0.0.0/8 that did not arrive on loopback.
// Both bind to nothing that outlives its network: a rule left behind for a
// removed network would only stop a stranger's direct connections.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// One project network and its bridge on the host.
struct IsolatedNetwork {
    std::string name;
    std::string bridge;

    bool operator==(const IsolatedNetwork&) const = default;
};

// The --format given to `podman network inspect` for parse_isolated_networks.
extern const char* const isolated_network_format;
std::vector<IsolatedNetwork> parse_isolated_networks(std::string_view text);

// The chains' name, in the raw table (jumped to from PREROUTING) and in the
// filter table (from FORWARD).
inline constexpr const char* isolation_chain = "WRENLIFT-ISOLATION";

// What iptables-restore is given (with --noflush): both chains whole, so
// that applying them again replaces the rules rather than adding to them.
std::string isolation_rules(const std::vector<IsolatedNetwork>& networks);

// Writes the rules (root-only, under the state root) and loads them, then
// makes sure PREROUTING and FORWARD jump to the chains first.
Status apply_isolation_rules(const std::filesystem::path& rules_file, const std::string& rules);

// The fixed address a project's database has on its network: counted back
// from the end of the IPv4 subnet (1: the last usable one), one place for
// each type, so that two databases of one project never share one. podman
// hands addresses out in order from the first, so it is free while the
// database holds it and again whenever the database is made anew. None for a
// subnet too small or not IPv4.
std::optional<std::string> database_address(std::string_view subnet, unsigned from_end = 1);

// The hardware address that goes with a fixed IPv4 address (locally
// administered, the address's four bytes after 02:00): a database made
// again, or only restarted, keeps both, so the app's neighbour cache stays
// right. podman gives a random one at every start otherwise, and the app's
// packets would go to the old one until its cache entry expires.
std::optional<std::string> hardware_address_for(std::string_view ipv4);

}  // namespace wrenlift
