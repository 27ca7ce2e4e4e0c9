/*
 * Tells whether another program listens on the ports caddy needs, by joining two views of the
 * system: the listening sockets with their inodes, and the processes that hold those inodes.
 * check_caddy_ports() gathers both once and hands them to caddy_port_conflict() for one port at a
 * time, which reads nothing from the system itself. Nothing is stopped or changed here; the
 * outcome is a Status.
 */
#include "server/deploy/caddy_ports.hpp"

#include <algorithm>
#include <set>

#include "server/deploy/output.hpp"

namespace wrenlift {
namespace {

constexpr std::string_view caddy_program = "caddy";

}  // namespace

std::optional<std::string> caddy_port_conflict(
    const CaddyPort& wanted, const std::vector<platform::ListeningSocket>& listening,
    const std::map<std::uint64_t, std::vector<platform::SocketHolder>>& holders) {
    // Set when a listening socket has no known holder. That alone is a conflict, even if caddy
    // holds another socket on the same port.
    bool unnamed = false;
    // Each program once, by its lowest pid: a server's workers share the
    // listening socket of the process that started them.
    std::vector<platform::SocketHolder> others;
    for (const platform::ListeningSocket& socket : listening) {
        if (socket.port != wanted.port) continue;
        const auto held = holders.find(socket.inode);
        if (held == holders.end() || held->second.empty()) {
            unnamed = true;
            continue;
        }
        for (const platform::SocketHolder& holder : held->second) {
            if (holder.name == caddy_program) continue;
            auto same = std::find_if(others.begin(), others.end(),
                                     [&](const platform::SocketHolder& o) { return o.name == holder.name; });
            // Workers seen as nginx with pids 812 and 810 end up as one entry, "nginx (pid 810)".
            if (same == others.end())
                others.push_back(holder);
            else if (holder.pid < same->pid)
                same->pid = holder.pid;
        }
    }
    if (others.empty() && !unnamed) return std::nullopt;
    std::string line =
        "Port " + std::to_string(wanted.port) + ", where caddy serves " + wanted.protocol + ", is in use by ";
    // Named programs take precedence: when some holders are known and others are not, only the
    // known ones are listed.
    if (others.empty()) {
        line += "a process that cannot be named from here (ss -ltnp run as root shows it)";
    } else {
        for (std::size_t i = 0; i < others.size(); ++i)
            line += (i == 0 ? "" : ", ") + others[i].name + " (pid " + std::to_string(others[i].pid) + ")";
    }
    return line +
           ", not by caddy: stop it or move it to another port, so that caddy can serve the sites there";
}

Status check_caddy_ports(const ServerSettings& settings) {
    // Without /proc/net nothing can be told beforehand; caddy's own refusal
    // of a port it cannot bind still stops the push.
    auto listening = platform::listening_tcp_sockets();
    if (!listening) return {};
    std::vector<CaddyPort> ports{{settings.proxy.http_port, "HTTP"}};
    // Equal ports are checked once, so one conflict is not reported twice. The list thus has one
    // or two entries, which the word "Both" in the last error relies on.
    if (settings.https_port != settings.proxy.http_port) ports.push_back({settings.https_port, "HTTPS"});
    // Only the inodes on the wanted ports are collected, so holders are looked up for those
    // sockets alone.
    std::set<std::uint64_t> inodes;
    for (const platform::ListeningSocket& socket : *listening)
        for (const CaddyPort& wanted : ports)
            if (socket.port == wanted.port) inodes.insert(socket.inode);
    const auto holders = platform::socket_holders(inodes);
    std::vector<std::string> conflicts;
    for (const CaddyPort& wanted : ports)
        if (auto conflict = caddy_port_conflict(wanted, *listening, holders)) conflicts.push_back(*conflict);
    if (conflicts.empty()) return {};
    if (conflicts.size() == 1) return Error::message(conflicts.front());
    // The error is one line: each port gets a line of its own before it.
    for (const std::string& line : conflicts) say(line);
    return Error::message(
        "Both of caddy's ports are in use by other programs, as listed above; nothing was changed");
}

}  // namespace wrenlift
