/*
 * Gathers IP addresses as text from two sources: the output of a getent child process for a name,
 * and the system's interface list for this machine. Both lists keep the order of first appearance.
 * Both come back empty on failure, so a caller cannot tell a failed lookup from one without
 * results.
 */
#include "platform/host_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace wrenlift::platform {
namespace {

// Gives nullopt for other families, such as the link-layer entries getifaddrs lists on Linux. The
// IPv6 scope is left out, so fe80::1 on two interfaces yields the same text.
std::optional<std::string> address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
        return std::string(text);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

void add_once(std::vector<std::string>& list, std::string address) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(std::move(address));
}

struct FreeIfaddrs {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::vector<std::string> resolved_addresses(const std::string& name) {
    // The system's own getent asks the resolver: this program is linked
    // statically, and glibc's resolver would load the name-service modules
    // of whichever glibc the server has, which need not match ours.
    auto looked_up = run_captured(Command{"getent", {"ahosts", "--", name}});
    if (!looked_up || !looked_up->status.success()) return {};
    // Each line: an address, a socket type, and on the first one the name.
    std::vector<std::string> addresses;
    for_each_line(looked_up->out, [&](std::string_view line) {
        const std::string_view address = line.substr(0, line.find_first_of(" \t"));
        in6_addr parsed{};
        // Parsing is only a check, and the text is kept as getent printed it. The copy gives
        // inet_pton the terminating null a string_view lacks.
        if (inet_pton(AF_INET, std::string(address).c_str(), &parsed) == 1 ||
            inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1)
            add_once(addresses, std::string(address));
    });
    return addresses;
}

std::vector<std::string> interface_addresses() {
    ifaddrs* found = nullptr;
    if (getifaddrs(&found) != 0) return {};
    const std::unique_ptr<ifaddrs, FreeIfaddrs> owned(found);
    std::vector<std::string> addresses;
    for (const ifaddrs* entry = found; entry != nullptr; entry = entry->ifa_next) {
        // An entry can lack an address, so the null test must come before address_text reads the
        // family.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
        if (auto text = address_text(entry->ifa_addr)) add_once(addresses, std::move(*text));
    }
    return addresses;
}

}  // namespace wrenlift::platform
