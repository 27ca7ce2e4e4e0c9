// Version texts as the program and the distribution service write them
// ("0.6.3", "v0.7.0\n") and the decision whether the published one is newer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wrenlift {

// One unsigned number per "."-separated component, in order.
using Version = std::vector<std::uint32_t>;

// The program's own version without its leading "v"s.
std::string_view clean_current_version(std::string_view text);

// The published version without its leading "v"s and then without Unicode
// white space at either end: white space before a "v" keeps that "v".
std::string_view clean_latest_version(std::string_view text);

// Each component an unsigned 32-bit decimal number with at most one leading
// "+"; an empty component or any other character makes the text no version.
std::optional<Version> parse_version(std::string_view text);

// Whether `latest` is a later release than `current`: the first three
// components compared in order, a missing one counting as 0, any further
// ones ignored.
bool is_newer(const Version& latest, const Version& current);

enum class VersionVerdict {
    invalid_current,
    invalid_latest,
    up_to_date,  // the published version is not newer
    newer,
};

// Cleans and parses both texts (the published one as received), then
// compares them; the program's own version is judged first.
VersionVerdict judge_versions(std::string_view current, std::string_view latest);

}  // namespace wrenlift
