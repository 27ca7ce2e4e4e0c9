/*
 * Turns podman's listing of the project networks into iptables rules, loads them into the kernel,
 * and works out fixed addresses for the databases. The listing is parsed into name and bridge
 * pairs, isolation_rules renders those as one text for iptables-restore, and apply_isolation_rules
 * writes that text to disk, loads it and then sees to the jumps. That order matters: a jump can be
 * inserted only once its chain exists. The two address functions touch no firewall state and share
 * only the subnet parser with each other. Errors come back as a Status carrying what iptables
 * printed, and unusable addresses as an empty optional.
 */
#include "server/database/network_isolation.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

struct Ipv4Subnet {
    std::uint32_t base = 0;
    int length = 0;
};

std::optional<Ipv4Subnet> parse_ipv4_subnet(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view address = text.substr(0, slash);
    std::string_view length_text = text.substr(slash + 1);
    int length = -1;
    auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec != std::errc() || end != length_text.data() + length_text.size() || length < 0 || length > 32)
        return std::nullopt;
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = address.find('.');
        // The fourth part takes all that remains, so for "1.2.3.4.5" it is "4.5": from_chars stops
        // at the dot and the address is refused.
        std::string_view digits = part < 3 ? address.substr(0, dot) : address;
        if ((part < 3 && dot == std::string_view::npos) || digits.empty() || digits.size() > 3)
            return std::nullopt;
        unsigned octet = 256;
        auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), octet);
        if (error != std::errc() || stop != digits.data() + digits.size() || octet > 255) return std::nullopt;
        value = (value << 8) | octet;
        if (part < 3) address = address.substr(dot + 1);
    }
    // Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined in C++.
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    return Ipv4Subnet{value & mask, length};
}

std::string ipv4_text(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
           std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

// A program that could not be run and one that exited with a failure both end as an error. The
// message quotes its standard error, or its standard output when that is empty.
Status run_iptables(const std::string& program, std::vector<std::string> args) {
    auto run = platform::run_captured(platform::Command{program, std::move(args)});
    if (!run) return std::move(run).error();
    if (!run->status.success())
        return Error::message(program +
                              " failed: " + std::string(trim(run->err.empty() ? run->out : run->err)));
    return {};
}

// The first rule of `iptables -S CHAIN`'s listing, after the policy line.
std::string first_rule(std::string_view listing) {
    std::string first;
    for_each_line(listing, [&](std::string_view line) {
        if (first.empty() && line.substr(0, 3) == "-A ") first = std::string(trim(line));
    });
    return first;
}

// iptables-restore reads its input from a file here: a transaction of a
// few lines, written beside the rules and removed again.
Status restore_transaction(const fs::path& file, const std::string& transaction) {
    if (auto written = platform::write_file_atomically(file, transaction); !written) return written;
    // The load's result is held while the file is removed, so the file goes after a failed load
    // too, and a failed removal does not hide the outcome. With --noflush, chains the transaction
    // does not name keep their rules.
    Status restored = run_iptables("iptables-restore", {"-w", "10", "--noflush", file.string()});
    std::error_code ec;
    fs::remove(file, ec);
    return restored;
}

// Makes the hook's first rule the jump to the chain.
Status jump_first(const fs::path& scratch_file, const char* table, const char* hook) {
    const std::string jump = std::string(hook) + " -j " + isolation_chain;
    if (!run_iptables("iptables", {"-w", "10", "-t", table, "-C", hook, "-j", isolation_chain}))
        // Not yet jumped to: only the check's own failure is expected here.
        return run_iptables("iptables", {"-w", "10", "-t", table, "-I", hook, "1", "-j", isolation_chain});
    // netavark puts its own jump first whenever it finds it missing, as
    // after a reboot, and its chain accepts everything from a network's own
    // subnet, podman's default network's too. Moved back to the front in one
    // transaction, so that no packet passes while it is away.
    auto listed = platform::run_captured(platform::Command{"iptables", {"-w", "10", "-t", table, "-S", hook}});
    if (!listed) return std::move(listed).error();
    if (!listed->status.success())
        return Error::message("iptables -S " + std::string(hook) + " failed: " + std::string(trim(listed->err)));
    // iptables -S prints a rule in the form it would be added with, so a jump already in front
    // reads "-A PREROUTING -j WRENLIFT-ISOLATION" and a comparison of text is enough. The
    // transaction runs only when another rule comes first.
    if (first_rule(listed->out) == "-A " + jump) return {};
    return restore_transaction(scratch_file,
                               std::string("*") + table + "\n-D " + jump + "\n-I " + std::string(hook) + " 1 -j " +
                                   isolation_chain + "\nCOMMIT\n");
}

}  // namespace

const char* const isolated_network_format = "{{.Name}}\t{{.NetworkInterface}}";

// A line without a tab, or with an empty name or bridge, is skipped: without a bridge name the
// rule built from it would be malformed, and iptables-restore would refuse the whole input.
std::vector<IsolatedNetwork> parse_isolated_networks(std::string_view text) {
    std::vector<IsolatedNetwork> networks;
    for_each_line(text, [&](std::string_view line) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return;
        IsolatedNetwork network{std::string(trim(line.substr(0, tab))),
                                std::string(trim(line.substr(tab + 1)))};
        if (!network.name.empty() && !network.bridge.empty()) networks.push_back(std::move(network));
    });
    return networks;
}

// Naming a chain with ":" empties it or creates it, even under --noflush. With no networks the
// filter chain is therefore loaded empty, which clears the rules of networks that are gone, while
// the loopback rule in raw stays.
std::string isolation_rules(const std::vector<IsolatedNetwork>& networks) {
    const std::string chain = isolation_chain;
    std::string rules = "*raw\n:" + chain + " - [0:0]\n";
    rules += "-A " + chain + " -d 127.0.0.0/8 ! -i lo -j DROP\n";
    rules += "COMMIT\n*filter\n:" + chain + " - [0:0]\n";
    // Only NEW connections are dropped, so replies to those the containers opened still come in.
    // The negated DNAT test needs a conntrack match of its own, since the negation would otherwise
    // cover NEW as well.
    for (const IsolatedNetwork& network : networks)
        rules += "-A " + chain + " -o " + network.bridge + " ! -i " + network.bridge +
                 " -m conntrack --ctstate NEW -m conntrack ! --ctstate DNAT -j DROP\n";
    return rules + "COMMIT\n";
}

// The file stays on disk after the load, because the boot unit reads the same one. Calling this
// again with the same rules leaves the same chains and a single jump in each hook.
Status apply_isolation_rules(const fs::path& rules_file, const std::string& rules) {
    std::error_code ec;
    fs::create_directories(rules_file.parent_path(), ec);
    if (ec) return Error::os(ec);
    if (auto written = platform::write_file_atomically(rules_file, rules); !written) return written;
    fs::permissions(rules_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    if (ec) return Error::os(ec);
    // -w: netavark changes the same tables while containers start.
    if (auto loaded = run_iptables("iptables-restore", {"-w", "10", "--noflush", rules_file.string()});
        !loaded)
        return loaded;
    const std::pair<const char*, const char*> jumps[] = {{"raw", "PREROUTING"}, {"filter", "FORWARD"}};
    for (const auto& [table, hook] : jumps)
        if (auto first = jump_first(rules_file.parent_path() / "isolation-jump.rules", table, hook); !first)
            return first;
    return {};
}

std::optional<std::string> hardware_address_for(std::string_view ipv4) {
    auto parsed = parse_ipv4_subnet(std::string(trim(ipv4)) + "/32");
    if (!parsed) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "02:00";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (parsed->base >> shift) & 0xff;
        text += ':';
        text += hex[octet >> 4];
        text += hex[octet & 0xf];
    }
    return text;
}

std::optional<std::string> database_address(std::string_view subnet, unsigned from_end) {
    auto parsed = parse_ipv4_subnet(trim(subnet));
    if (!parsed || parsed->length > 29 || from_end == 0) return std::nullopt;
    const std::uint32_t broadcast = parsed->base | (~std::uint32_t{0} >> parsed->length);
    // The first two are the network's own and its gateway's.
    if (broadcast - parsed->base < from_end + 2) return std::nullopt;
    return ipv4_text(broadcast - from_end);
}

}  // namespace wrenlift
