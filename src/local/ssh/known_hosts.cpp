/*
 * Fetches a server's host keys and appends them to the user's known_hosts file unless one of the
 * scanned names is already there. The scan output serves twice: its first column gives the names
 * to look up, and its trimmed text is what gets appended. The lookup goes through the existing
 * file line by line and understands plain and hashed names. A scan that exits with failure or
 * prints nothing ends in a warning and success, while trouble with the home directory or the file
 * comes back as an error.
 */
#include "local/ssh/known_hosts.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include "base/base64.hpp"
#include "base/text.hpp"
#include "local/console/console.hpp"
#include "local/ssh/openssh.hpp"
#include "platform/files.hpp"
#include "platform/hmac.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace wrenlift {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "|1|{base64 salt}|{base64 HMAC-SHA1(salt, name)}", the form ssh writes when
// it hashes host names.
bool hashed_pattern_matches(std::string_view pattern, const std::string& name) {
    constexpr std::string_view magic = "|1|";
    if (pattern.substr(0, magic.size()) != magic) return false;
    pattern.remove_prefix(magic.size());
    auto bar = pattern.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = base64_decode(pattern.substr(0, bar));
    if (!salt) return false;
    // The salt is the HMAC key and the name is the message. The digest is encoded for the
    // comparison, so the stored one never needs decoding, and a digest that cannot be computed
    // counts as no match.
    auto digest = platform::hmac_sha1(*salt, name);
    return digest && base64_encode(*digest) == pattern.substr(bar + 1);
}

bool line_is_entry_for(std::string_view line, const std::vector<std::string>& names) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == '@') return false;
    std::string_view hosts = line.substr(0, line.find_first_of(" \t"));
    // The trimmed line is not empty and starts with no blank, so the first field has at least one
    // character and front() is valid.
    if (hosts.front() == '|') {
        // A hashed entry stands for a single name, so there is no comma list to split. The name is
        // lowered first because a hash cannot be compared without regard to case.
        return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return hashed_pattern_matches(hosts, lower(name));
        });
    }
    while (!hosts.empty()) {
        auto comma = hosts.find(',');
        std::string pattern = lower(hosts.substr(0, comma));
        if (std::any_of(names.begin(), names.end(),
                        [&](const std::string& name) { return lower(name) == pattern; }))
            return true;
        // On the last name find gives npos, and npos + 1 wraps to 0: without this break nothing
        // would be removed and the loop would not end.
        if (comma == std::string_view::npos) break;
        hosts.remove_prefix(comma + 1);
    }
    return false;
}

Status append_to_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return Error::last_os();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream buffers what it is given, so a full disk may only show once it is flushed; the
    // check has to come after that.
    out.flush();
    if (!out) return Error::last_os();
    return {};
}

}  // namespace

std::vector<std::string> scanned_host_names(std::string_view scan_output) {
    std::vector<std::string> names;
    for_each_line(scan_output, [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || line.front() == '#') return;
        std::string name(line.substr(0, line.find_first_of(" \t")));
        // The scanner writes one line for each key type, so three keys of one host still yield one
        // name.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    });
    return names;
}

bool known_hosts_has_entry(std::string_view file_text, const std::vector<std::string>& names) {
    bool found = false;
    // The walk has no early exit; once an entry is found, the short circuit skips the comparison
    // for the remaining lines.
    for_each_line(file_text, [&](std::string_view line) { found = found || line_is_entry_for(line, names); });
    return found;
}

Status add_to_known_hosts(const std::string& ip) {
    auto scan = platform::run_captured(keyscan_command(ip));
    if (!scan) return std::move(scan).error();
    if (!scan->status.success()) {
        say(fmt::format("⚠️  Warning: Could not scan host keys for {}", ip));
        return {};
    }
    std::string scanned = utf8_lossy(scan->out);
    // This is a view into `scanned`, which must stay alive and unchanged until the block is built.
    std::string_view keys = trim(scanned);
    if (keys.empty()) {
        say(fmt::format("⚠️  Warning: No host keys found for {}", ip));
        return {};
    }

    auto home = platform::home_dir();
    if (!home) return Error::message("Could not determine home directory");
    fs::path ssh_dir = *home / ".ssh";
    std::error_code ec;
    // A directory that already exists keeps its permissions; they are set only on one created
    // here.
    if (!fs::is_directory(ssh_dir, ec)) {
        fs::create_directories(ssh_dir, ec);
        if (ec) return Error::os(ec);
        // Only the owner has any business in ~/.ssh.
        fs::permissions(ssh_dir, fs::perms::owner_all, ec);
    }
    fs::path known_hosts = ssh_dir / "known_hosts";

    std::string block;
    if (fs::exists(known_hosts, ec)) {
        auto existing = platform::read_file(known_hosts);
        if (!existing) return std::move(existing).error();
        if (!is_valid_utf8(*existing)) return Error::os(EILSEQ);
        std::vector<std::string> names = scanned_host_names(keys);
        // Output made up of comment lines alone yields no names, so the bare address is looked up
        // instead.
        if (names.empty()) names.push_back(ip);
        // A matching name is enough: the keys themselves are not compared, and the file stays as
        // it is.
        if (known_hosts_has_entry(*existing, names)) return {};
        // Keep the file's last line intact when it lacks its line break.
        if (!existing->empty() && existing->back() != '\n') block += '\n';
    }
    block += keys;
    // Trimming took the final line break off the keys, so one is put back for the next entry to
    // start on its own line.
    block += '\n';
    if (auto appended = append_to_file(known_hosts, block); !appended) return appended;
    say(fmt::format("✅ Added {} to known hosts", ip));
    return {};
}

}  // namespace wrenlift
