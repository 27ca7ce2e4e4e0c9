// Finding the name a user probably meant when they mistyped one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlift {

// Edits (insert, delete, replace, swap of neighbours) from one text to the other.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The closest candidate, when few enough edits away for a typo: one edit in
// short names, one per three characters in longer ones. Ties go to the
// earlier candidate.
std::optional<std::string> most_similar(std::string_view given, const std::vector<std::string>& candidates);

}  // namespace wrenlift
