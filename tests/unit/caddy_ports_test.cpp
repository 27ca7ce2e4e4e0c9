// Whether caddy's ports are free or caddy's: the listening sockets read from
// /proc's text, the decision on a fixture, and both against a socket this
// test really listens on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/unique_fd.hpp"
#include "server/deploy/caddy_ports.hpp"

namespace wrenlift {
namespace {

using platform::ListeningSocket;
using platform::SocketHolder;

// As the kernel writes them (trailing spaces and all): a listener on
// 127.0.0.1:80 and one on 0.0.0.0:8080; a connection accepted on port 80
// and one closing on 3000, which hold no port; a line cut short.
const char* const proc_net_tcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode      \n"
    "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41001 1 "
    "0000000000000000 100 0 0 10 0                      \n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41002 1 "
    "0000000000000000 100 0 0 10 0                      \n"
    "   2: 0100007F:0050 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 41003 1 "
    "0000000000000000 20 4 30 10 -1                     \n"
    "   3: 0100007F:0BB8 0100007F:D000 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000                                   \n"
    "   4: 00000000:0016 00000000:0000 0A 00000000\n";

// [::]:443, [::1]:8443 and [::ffff:127.0.0.1]:5000 listening.
const char* const proc_net_tcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 41004 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:20FB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 41005 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:1388 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 41006 1 0000000000000000 100 0 0 10 0\n";

// The port is the hex part after the colon: 0050 is 80 and 1F90 is 8080. State 0A marks a
// listener, so the rows in states 01 and 06 are left out. The last row is in state 0A too, on 0016
// (port 22), but it ends before its inode and yields nothing rather than a half-filled socket.
TEST(ListeningSockets, OnlyListenersAreReadFromProcText) {
    const std::vector<ListeningSocket> v4 = platform::parse_listening_sockets(proc_net_tcp);
    EXPECT_EQ(v4, (std::vector<ListeningSocket>{{80, 41001, true}, {8080, 41002, false}}));
    const std::vector<ListeningSocket> v6 = platform::parse_listening_sockets(proc_net_tcp6);
    EXPECT_EQ(v6,
              (std::vector<ListeningSocket>{{443, 41004, false}, {8443, 41005, true}, {5000, 41006, true}}));
    // Text without even the heading line is an empty list.
    EXPECT_TRUE(platform::parse_listening_sockets("").empty());
}

TEST(CaddyPorts, FreeOrCaddysPortsPassAndOthersAreNamed) {
    // The IPv4 and IPv6 listeners go into one list, since a port can be taken through either
    // family: 443 is listened on only in the IPv6 text.
    std::vector<ListeningSocket> listening = platform::parse_listening_sockets(proc_net_tcp);
    for (const ListeningSocket& socket : platform::parse_listening_sockets(proc_net_tcp6))
        listening.push_back(socket);
    using Holders = std::map<std::uint64_t, std::vector<SocketHolder>>;
    // Each part in said must occur in the message and no part in not_said may. With said empty,
    // not_said is not looked at.
    struct Case {
        const char* what;
        CaddyPort port;
        Holders holders;
        std::vector<std::string> said;  // empty: no conflict
        std::vector<std::string> not_said;
    };
    // Holders are keyed by the socket's inode, which is how a case reaches a row of the fixtures:
    // 41001 is the listener on port 80 and 41004 the one on 443. A listener without holders is
    // still a conflict, as the last case shows, while a port without a listener is none. Of
    // several processes with one name only the first pid is said.
    const std::vector<Case> cases{
        {"caddy holds it", {80, "HTTP"}, {{41001, {{700, "caddy"}}}}, {}, {}},
        {"nothing listens there, whatever else is open", {9000, "HTTP"}, {}, {}, {}},
        {"only a closing connection uses it", {3000, "HTTP"}, {}, {}, {}},
        {"caddy holds it on IPv6", {443, "HTTPS"}, {{41004, {{700, "caddy"}}}}, {}, {}},
        {"a server and its workers",
         {80, "HTTP"},
         {{41001, {{812, "nginx"}, {813, "nginx"}, {814, "nginx"}}}},
         {"Port 80, where caddy serves HTTP, is in use by nginx (pid 812)", "not by caddy"},
         {"813", "814"}},
        {"an IPv6 listener",
         {443, "HTTPS"},
         {{41004, {{900, "apache2"}}}},
         {"Port 443, where caddy serves HTTPS, is in use by apache2 (pid 900)"},
         {}},
        {"caddy shares it with another program",
         {80, "HTTP"},
         {{41001, {{700, "caddy"}, {950, "python3"}}}},
         {"in use by python3 (pid 950)"},
         {"caddy (pid"}},
        {"its holder cannot be read",
         {80, "HTTP"},
         {},
         {"Port 80, where caddy serves HTTP, is in use by a process that cannot be named"},
         {"pid"}},
    };
    for (const Case& c : cases) {
        const auto conflict = caddy_port_conflict(c.port, listening, c.holders);
        // An expected pass ends here, because the checks below read the message and there is none.
        if (c.said.empty()) {
            EXPECT_FALSE(conflict) << c.what << ": " << conflict.value_or("");
            continue;
        }
        // Fatal, since the loops below dereference the conflict; a failure here also skips the
        // cases that follow.
        ASSERT_TRUE(conflict) << c.what;
        for (const std::string& part : c.said)
            EXPECT_NE(conflict->find(part), std::string::npos) << c.what << ": " << *conflict;
        for (const std::string& part : c.not_said)
            EXPECT_EQ(conflict->find(part), std::string::npos) << c.what << ": " << *conflict;
    }
}

// A socket listening on 127.0.0.1 at a port the kernel picks.
struct Listener {
    // Owns the socket, so the port is held for as long as the Listener lives.
    platform::UniqueFd fd;
    std::uint16_t port = 0;
};

// The checks in here are EXPECT, not ASSERT: gtest's fatal assertions return without a value and
// so need a void function.
Listener listen_on_loopback() {
    Listener listener{platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    EXPECT_TRUE(listener.fd.valid());
    // Zeroing leaves sin_port at 0, which asks bind for any free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener.fd.get(), 1), 0);
    // Only after bind is the chosen port known. The call overwrites address with it, and size goes
    // in as the room available there.
    EXPECT_EQ(::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    listener.port = ntohs(address.sin_port);
    return listener;
}

// The name as the kernel keeps it, at most 15 characters, so it can be shorter than the program's
// file name. The file ends in a line break, which is cut off. If it cannot be read, the name is
// empty.
std::string own_name() {
    auto comm = platform::read_file("/proc/self/comm");
    return comm ? comm->substr(0, comm->find('\n')) : std::string();
}

TEST(ListeningSockets, ThisProcessIsFoundHoldingItsListener) {
    const Listener listener = listen_on_loopback();
    auto listening = platform::listening_tcp_sockets();
    ASSERT_TRUE(listening) << listening.error().text();
    // The list covers the whole machine, so the entry is picked out by its port.
    auto ours = std::find_if(listening->begin(), listening->end(),
                             [&](const ListeningSocket& s) { return s.port == listener.port; });
    ASSERT_NE(ours, listening->end());
    const auto holders = platform::socket_holders({ours->inode});
    // Checked before the lookup below, because at() throws on a missing key.
    ASSERT_EQ(holders.count(ours->inode), 1u);
    const std::vector<SocketHolder>& held = holders.at(ours->inode);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front().pid, ::getpid());
    EXPECT_EQ(held.front().name, own_name());
}

TEST(CaddyPorts, CheckNamesTheProgramOnEitherPortAndPassesFreeOnes) {
    const Listener listener = listen_on_loopback();
    const Listener other = listen_on_loopback();
    // Free ports: ones that were listened on a moment ago and are closed.
    std::uint16_t free_ports[2];
    // The temporary Listener is destroyed at the end of each statement, which closes its socket;
    // only the number is kept. No connection was ever made to it, so none lingers on the port.
    for (std::uint16_t& port : free_ports) port = listen_on_loopback().port;
    // The form in which a message names a holder, as in "nginx (pid 812)".
    const std::string expected = own_name() + " (pid " + std::to_string(::getpid()) + ")";
    ServerSettings settings;
    settings.proxy.http_port = free_ports[0];
    settings.https_port = free_ports[1];
    EXPECT_TRUE(check_caddy_ports(settings));

    // Only the HTTP port is taken now; the HTTPS port is still a free one.
    settings.proxy.http_port = listener.port;
    auto held = check_caddy_ports(settings);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().text().find("Port " + std::to_string(listener.port) +
                                       ", where caddy serves HTTP, is in use by " + expected),
              std::string::npos)
        << held.error().text();

    // The HTTP port is made free again first, so that the conflict can only come from HTTPS.
    settings.proxy.http_port = free_ports[0];
    settings.https_port = listener.port;
    held = check_caddy_ports(settings);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().text().find("where caddy serves HTTPS, is in use by " + expected),
              std::string::npos)
        << held.error().text();

    // https_port still holds the first listener's port, so now both are taken, by two sockets of
    // this one process, and a single message has to speak for both.
    settings.proxy.http_port = other.port;
    held = check_caddy_ports(settings);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().text().find("Both of caddy's ports"), std::string::npos) << held.error().text();
}

}  // namespace
}  // namespace wrenlift
