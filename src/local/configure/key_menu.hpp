// Reading the answer to the key menu.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace wrenlift {

// The number the answer names when it is one of 1..count: white space at
// either end is allowed, then an optional "+" and decimal digits only,
// leading zeros included. Anything else (a sign "-", a fraction, letters, a
// number past the largest 64-bit value, nothing at all) is no choice.
std::optional<std::size_t> parse_menu_choice(std::string_view answer, std::size_t count);

}  // namespace wrenlift
