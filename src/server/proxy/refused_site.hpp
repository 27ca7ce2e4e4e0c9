// Where a site file caddy refuses is put, so that it cannot keep caddy from
// loading every other site: out of the sites folder's import pattern, kept
// for whoever mends it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace wrenlift {

// "P.caddy" becomes "P.caddy.refused-20270102T084512Z", the time in UTC: a
// name the import's "*.caddy" does not take in, in the same folder.
std::filesystem::path refused_site_path(const std::filesystem::path& site,
                                        std::chrono::system_clock::time_point when);

// The warning that says which file was moved where, why, and what to do.
std::string refused_site_warning(const std::filesystem::path& site, const std::filesystem::path& moved_to,
                                 const std::string& refusal);

}  // namespace wrenlift
