#include "server/database/isolation_boot_unit.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "server/database/network_isolation.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

bool is_plain_path_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
}

Result<std::string> plain_absolute(const fs::path& path) {
    const std::string text = path.string();
    bool plain = path.is_absolute();
    for (char c : text) plain = plain && is_plain_path_character(c);
    if (!plain)
        return Error::message(quote_message(text) +
                              " cannot be named in a systemd unit as it is: only absolute paths of letters, "
                              "digits and / . _ - + can");
    return text;
}

// Inserted only when missing, as the agent does after loading the rules:
// running the unit again (systemctl restart) adds no second jump.
std::string jump_line(const std::string& iptables, const char* table, const char* hook) {
    const std::string check = iptables + " -w 10 -t " + table + " -C " + hook + " -j " + isolation_chain;
    const std::string insert = iptables + " -w 10 -t " + table + " -I " + hook + " 1 -j " + isolation_chain;
    return "ExecStart=/bin/sh -c '" + check + " || " + insert + "'\n";
}

Status run_systemctl(std::vector<std::string> args) {
    const std::string shown = "systemctl " + join(args, " ");
    auto run = platform::run_captured(platform::Command{"systemctl", std::move(args)});
    if (!run) return Error::message(shown + " failed: " + run.error().text());
    if (!run->status.success())
        return Error::message(shown + " failed: " + std::string(trim(run->err.empty() ? run->out : run->err)));
    return {};
}

}  // namespace

Result<std::string> isolation_boot_unit(const fs::path& rules_file, const IsolationPrograms& programs) {
    auto rules = plain_absolute(rules_file);
    if (!rules) return rules;
    auto folder = plain_absolute(rules_file.parent_path());
    if (!folder) return folder;
    auto restore = plain_absolute(programs.iptables_restore);
    if (!restore) return restore;
    auto iptables = plain_absolute(programs.iptables);
    if (!iptables) return iptables;
    return std::string(
               "# Written by the wrenlift agent, which writes it again when its rules file moves or iptables does.\n"
               "# It loads the firewall rules that keep each project's network to itself before any container\n"
               "# starts. To remove it: systemctl disable --now ") +
           isolation_unit_name +
           ", then delete this file.\n"
           "[Unit]\n"
           "Description=wrenlift: each project's network kept to itself\n"
           // Early, before the network is up: none of the default
           // dependencies on basic.target, which would come too late.
           "DefaultDependencies=no\n"
           "Wants=network-pre.target\n"
           "Before=network-pre.target podman-restart.service\n"
           // The owner's firewall may replace the whole rule set when it
           // loads: it goes first.
           "After=nftables.service netfilter-persistent.service\n"
           "RequiresMountsFor=" +
           *folder +
           "\n"
           // No rules file (no project with a database yet, or a state root
           // removed by hand): nothing to load, and no failed unit.
           "ConditionPathExists=" +
           *rules +
           "\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "RemainAfterExit=yes\n"
           "ExecStart=" +
           *restore + " -w 10 --noflush " + *rules + "\n" + jump_line(*iptables, "raw", "PREROUTING") +
           jump_line(*iptables, "filter", "FORWARD") +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

Status keep_isolation_at_boot(const fs::path& unit_dir, const fs::path& rules_file, const Say& say) {
    if (!platform::systemd_runs()) return {};
    auto restore = platform::find_on_search_path("iptables-restore");
    auto iptables = platform::find_on_search_path("iptables");
    if (!restore || !iptables) return Error::message("iptables-restore or iptables is not on the search path");
    auto text = isolation_boot_unit(rules_file, {*restore, *iptables});
    if (!text) return std::move(text).error();
    const fs::path unit = unit_dir / isolation_unit_name;
    std::error_code ec;
    std::optional<std::string> before;
    if (fs::exists(fs::symlink_status(unit, ec))) {
        auto read = platform::read_file(unit);
        if (!read) return Error::message("Cannot read " + unit.string() + ": " + read.error().text());
        before = std::move(*read);
    }
    if (before == *text) return {};
    if (auto written = platform::write_file_atomically(unit, *text); !written)
        return Error::message("Cannot write " + unit.string() + ": " + written.error().text());
    // The creation mask may have taken from it; systemd reads it as root
    // either way, anyone may read what it does.
    fs::permissions(unit,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    fs::perm_options::replace, ec);
    Status done = ec ? Status(Error::os(ec)) : run_systemctl({"daemon-reload"});
    if (done) done = run_systemctl({"enable", isolation_unit_name});
    if (!done) {
        // What was there before, so that the next push tries again.
        if (before)
            (void)platform::write_file_atomically(unit, *before);
        else
            fs::remove(unit, ec);
        (void)run_systemctl({"daemon-reload"});
        return done;
    }
    say(std::string(before ? "Rewrote " : "Wrote ") + unit.string() + " and enabled it (systemctl enable " +
        isolation_unit_name +
        "): it loads the firewall rules that keep each project's network to itself again at boot, before the "
        "containers start");
    return {};
}

}  // namespace wrenlift
