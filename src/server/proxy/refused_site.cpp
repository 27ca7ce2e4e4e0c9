/*
 * Works out the new name for a refused site file and the text of the warning about it; moving the
 * file is left to the caller.
 */
#include "server/proxy/refused_site.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace wrenlift {

std::filesystem::path refused_site_path(const std::filesystem::path& site,
                                        std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date(day);
    // The time since midnight UTC is cut to whole seconds, so 08:45:12.9 becomes 08:45:12;
    // flooring the day first keeps it from being negative.
    const hh_mm_ss time(floor<seconds>(when - day));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::filesystem::path moved = site;
    // Appended with += because /= would add a folder level instead of lengthening the file name.
    moved += ".refused-";
    moved += stamp;
    return moved;
}

std::string refused_site_warning(const std::filesystem::path& site, const std::filesystem::path& moved_to,
                                 const std::string& refusal) {
    return "Warning: caddy refuses " + display_path(site) + " (" + refusal + "), which would keep it from " +
           "loading any site: it was moved to " + display_path(moved_to) +
           ", and its domain is not served until it is mended and moved back (or that project is pushed "
           "again)";
}

}  // namespace wrenlift
