// Which domain a project's site file routes, read back from the file: the
// files on disk are the record of what the proxy serves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlift {

// The domain of a site as the agent writes it ("http://a.localhost {" and
// the rest), lower-case and without the scheme; none for text that is no
// such site.
std::optional<std::string> site_domain(std::string_view site);

struct RoutedDomain {
    std::string project;
    std::string domain;
};

// Every project's domain, from the site files ({project}.caddy) in the
// directory; none when it does not exist.
std::vector<RoutedDomain> routed_domains(const std::filesystem::path& sites_directory);

}  // namespace wrenlift
