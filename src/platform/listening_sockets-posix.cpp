#include "platform/listening_sockets.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

// The kernel's code for TCP_LISTEN in the "st" column.
constexpr std::string_view listen_state = "0A";

// Splits on runs of blanks and tabs, so column padding yields no empty words. The views point into
// `line` and are valid only as long as its text.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // The last word has no blank after it; npos is then cut down to the line's end.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        found.push_back(line.substr(start, end - start));
        at = end;
    }
    return found;
}

// Succeeds only when the whole text is one number that fits Number: "12a", an empty text and a
// value out of range all fail.
template <class Number>
bool parse_number(std::string_view text, Number& value, int base) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// /proc also has entries such as "self" and "net", which are no numbers and give nullopt.
std::optional<int> pid_of(const fs::path& entry) {
    int pid = 0;
    if (!parse_number(entry.filename().native(), pid, 10) || pid <= 0) return std::nullopt;
    return pid;
}

// "socket:[12345]", as a descriptor's link names the socket it is.
std::optional<std::uint64_t> socket_inode(const std::string& link) {
    constexpr std::string_view prefix = "socket:[";
    // At least one character must stand between the 8-byte prefix and the bracket. For
    // "socket:[12345]", 14 bytes long, the digits are the 14 - 8 - 1 = 5 bytes from offset 8.
    if (link.size() <= prefix.size() + 1 || link.compare(0, prefix.size(), prefix) != 0 || link.back() != ']')
        return std::nullopt;
    std::uint64_t inode = 0;
    const std::string_view digits =
        std::string_view(link).substr(prefix.size(), link.size() - prefix.size() - 1);
    if (!parse_number(digits, inode, 10)) return std::nullopt;
    return inode;
}

// The local address's hex digits are the address's bytes read as 32-bit
// words of this machine's byte order; put back in memory they are the
// address as it goes on the wire.
std::optional<bool> is_loopback(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        std::uint32_t value = 0;
        if (!parse_number(hex.substr(word * 8, 8), value, 16)) return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    if (hex.size() == 8) return bytes[0] == 127;
    const auto zero = [&](std::size_t from, std::size_t to) {
        return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                           bytes.begin() + static_cast<std::ptrdiff_t>(to),
                           [](unsigned char b) { return b == 0; });
    };
    if (zero(0, 15) && bytes[15] == 1) return true;  // ::1
    // ::ffff:127.x.x.x, an IPv4 loopback address on an IPv6 socket.
    return zero(0, 10) && bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
}

Result<std::vector<ListeningSocket>> read_tcp_tables(const fs::path& net) {
    auto v4 = read_file(net / "tcp");
    if (!v4) return std::move(v4).error();
    std::vector<ListeningSocket> sockets = parse_listening_sockets(*v4);
    // A kernel without IPv6 has no tcp6 table, and no IPv6 socket to list.
    if (auto v6 = read_file(net / "tcp6")) {
        const std::vector<ListeningSocket> more = parse_listening_sockets(*v6);
        sockets.insert(sockets.end(), more.begin(), more.end());
    }
    return sockets;
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view proc_net_tcp) {
    std::vector<ListeningSocket> sockets;
    for_each_line(proc_net_tcp, [&](std::string_view line) {
        // sl, local_address, rem_address, st, tx:rx queues, tr:when,
        // retrnsmt, uid, timeout, inode, and more that varies by kernel.
        const std::vector<std::string_view> fields = words(line);
        if (fields.size() < 10 || fields[3] != listen_state) return;
        const std::string_view local = fields[1];
        const std::size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) return;
        ListeningSocket socket;
        if (!parse_number(local.substr(colon + 1), socket.port, 16)) return;
        if (!parse_number(fields[9], socket.inode, 10)) return;
        const std::optional<bool> loopback = is_loopback(local.substr(0, colon));
        if (!loopback) return;
        socket.loopback = *loopback;
        sockets.push_back(socket);
    });
    return sockets;
}

Result<std::vector<ListeningSocket>> listening_tcp_sockets() { return read_tcp_tables("/proc/net"); }

Result<std::vector<ListeningSocket>> listening_tcp_sockets_of(int pid) {
    return read_tcp_tables(fs::path("/proc") / std::to_string(pid) / "net");
}

// Goes from processes to sockets, as /proc offers no way from an inode to its holders.
std::map<std::uint64_t, std::vector<SocketHolder>> socket_holders(const std::set<std::uint64_t>& inodes) {
    std::map<std::uint64_t, std::vector<SocketHolder>> holders;
    if (inodes.empty()) return holders;
    std::vector<int> pids;
    std::error_code ec;
    for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec))
        if (auto pid = pid_of(entry->path())) pids.push_back(*pid);
    // Directory order is not guaranteed; visiting the pids in ascending order is what puts each
    // holder list in pid order.
    std::sort(pids.begin(), pids.end());
    for (int pid : pids) {
        const fs::path process = fs::path("/proc") / std::to_string(pid);
        // Processes end while they are read, and another user's descriptors
        // are closed to us without the rights: either way they name nothing.
        std::error_code listing;
        // A set, so a process with several descriptors for one socket is listed once for it.
        std::set<std::uint64_t> held;
        for (fs::directory_iterator fd(process / "fd", listing), end; !listing && fd != end;
             fd.increment(listing)) {
            std::error_code unreadable;
            const fs::path target = fs::read_symlink(fd->path(), unreadable);
            if (unreadable) continue;
            if (auto inode = socket_inode(target.native()); inode && inodes.count(*inode))
                held.insert(*inode);
        }
        if (held.empty()) continue;
        auto comm = read_file(process / "comm");
        if (!comm) continue;
        const std::string name(trim(*comm));
        for (std::uint64_t inode : held) holders[inode].push_back(SocketHolder{pid, name});
    }
    return holders;
}

}  // namespace wrenlift::platform
