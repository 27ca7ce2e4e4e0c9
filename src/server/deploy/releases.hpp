// A project's releases on the server: numbered directories of unpacked
// sources, and the record of the one that is live.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

struct ProjectPaths {
    std::filesystem::path project;   // {state}/projects/{name}
    std::filesystem::path releases;  // {project}/releases
    std::filesystem::path live;      // {project}/live
    std::filesystem::path lock;      // {state}/locks/{name}.lock
};

ProjectPaths project_paths(const std::filesystem::path& state_root, const std::string& name);

struct LiveRelease {
    unsigned release = 0;
    std::string container;

    bool operator==(const LiveRelease&) const = default;
};

std::string format_live_release(const LiveRelease& live);
std::optional<LiveRelease> parse_live_release(std::string_view text);

// "7" as a release number: digits without a leading zero.
std::optional<unsigned> parse_release_number(std::string_view text);

// The numbered release directories, lowest first; other entries are ignored.
std::vector<unsigned> list_releases(const std::filesystem::path& releases);

// The releases to delete so that at most `keep` remain, oldest first; the
// live one is never among them.
std::vector<unsigned> releases_to_prune(const std::vector<unsigned>& releases, std::optional<unsigned> live,
                                        std::size_t keep);

}  // namespace wrenlift
