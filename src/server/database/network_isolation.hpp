// Each project's network is reachable only from itself. podman's own
// isolation (netavark's "isolate" option) keeps project networks apart from
// one another but lets in the default network, and nothing of podman's stops
// a neighbour on the server's LAN that routes to the containers' addresses,
// or that sends to 127.0.0.1 through the server, where a port published on
// 127.0.0.1 is forwarded to the container before any routing decision. The
// agent's own rules, in a chain of the raw table that every packet meets
// before that forwarding, drop what could only come from there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// One project network: its bridge on the host and its subnets.
struct IsolatedNetwork {
    std::string name;
    std::string bridge;
    std::vector<std::string> subnets;

    bool operator==(const IsolatedNetwork&) const = default;
};

// The --format given to `podman network inspect` for parse_isolated_networks.
extern const char* const isolated_network_format;
std::vector<IsolatedNetwork> parse_isolated_networks(std::string_view text);

// The chain's name, jumped to first from the raw table's PREROUTING.
inline constexpr const char* isolation_chain = "WRENLIFT-ISOLATION";

// What iptables-restore is given (with --noflush): the whole chain, so that
// applying it again replaces the rules rather than adding to them. Packets
// for 127.0.0.0/8 from anywhere but the loopback interface are dropped, and
// packets for a project's (IPv4) subnet that do not come from its own bridge.
std::string isolation_rules(const std::vector<IsolatedNetwork>& networks);

// Writes the rules (root-only, beside the databases' state) and loads them,
// then makes sure PREROUTING jumps to the chain.
Status apply_isolation_rules(const std::filesystem::path& rules_file, const std::string& rules);

// The fixed address a project's database has on its network: the last
// usable one of the IPv4 subnet, which podman hands out in order from the
// first, so it is free while the database holds it and again whenever the
// database is made anew. None for a subnet too small or not IPv4.
std::optional<std::string> database_address(std::string_view subnet);

}  // namespace wrenlift
