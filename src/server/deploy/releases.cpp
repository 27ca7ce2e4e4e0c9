/*
 * Turns release names, the live record and directory listings into values and back, and works out
 * which releases may go. parse_release_number decides what counts as a release for both the record
 * and the listing, so the two agree on spelling. Nothing here writes or deletes: callers get
 * paths, text and numbers and act on them, under the project's lock in the case of run_server_rm.
 */
#include "server/deploy/releases.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/text.hpp"

namespace wrenlift {

// Zero and leading zeros are refused, so a number has one spelling: "7" gives 7, while "07", "0",
// "7x", "-7" and a number too large for unsigned give nothing.
std::optional<unsigned> parse_release_number(std::string_view text) {
    unsigned value = 0;
    if (text.empty() || text.front() == '0') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ProjectPaths project_paths(const std::filesystem::path& state_root, const std::string& name) {
    ProjectPaths paths;
    paths.project = state_root / "projects" / name;
    paths.releases = paths.project / "releases";
    paths.live = paths.project / "live";
    // The lock lies outside the project folder, so run_server_rm can delete that whole folder
    // while still holding it.
    paths.lock = state_root / "locks" / (name + ".lock");
    return paths;
}

std::string format_live_release(const LiveRelease& live) {
    return "release=" + std::to_string(live.release) + "\ncontainer=" + live.container + "\n";
}

// Needs both fields: "release=7\ncontainer=abc\n" gives {7, "abc"}. Unknown lines are skipped, and
// a later valid line replaces an earlier one.
std::optional<LiveRelease> parse_live_release(std::string_view text) {
    LiveRelease live;
    bool has_release = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.substr(0, 8) == "release=") {
            if (auto number = parse_release_number(line.substr(8))) {
                live.release = *number;
                has_release = true;
            }
        } else if (line.substr(0, 10) == "container=") {
            live.container = std::string(line.substr(10));
        }
    });
    if (!has_release || live.container.empty()) return std::nullopt;
    return live;
}

std::vector<unsigned> list_releases(const std::filesystem::path& releases) {
    std::vector<unsigned> found;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, not an error.
    for (std::filesystem::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto number = parse_release_number(it->path().filename().string())) found.push_back(*number);
    }
    // Directory order is unspecified, and numbers sort by value: 9 comes before 10.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<unsigned> releases_to_prune(const std::vector<unsigned>& releases, std::optional<unsigned> live,
                                        std::size_t keep) {
    std::vector<unsigned> sorted = releases;
    std::sort(sorted.begin(), sorted.end());
    // The live release always stays and counts towards the ones kept.
    std::vector<unsigned> others;
    // An empty `live` differs from every number, so with nothing live all releases are candidates.
    for (unsigned release : sorted)
        if (release != live) others.push_back(release);
    // With releases 1, 2, 3, 5, live 2 and keep 3, two of the others stay (3 and 5) and 1 is
    // returned. With keep 0 the live one still stays.
    std::size_t others_kept = live ? (keep > 0 ? keep - 1 : 0) : keep;
    // Without this return the end iterator below would step back past the beginning.
    if (others.size() <= others_kept) return {};
    return std::vector<unsigned>(others.begin(), others.end() - static_cast<std::ptrdiff_t>(others_kept));
}

}  // namespace wrenlift
