/*
 * Turns a typed menu answer into a 1-based number, or into nothing when it is not a whole number
 * in range.
 */
#include "local/configure/key_menu.hpp"

#include <charconv>
#include <cstdint>

#include "base/text.hpp"

namespace wrenlift {

std::optional<std::size_t> parse_menu_choice(std::string_view answer, std::size_t count) {
    std::string_view digits = trim(answer);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // For "2x" parsing stops at the x, so end falls short and the answer is refused.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (number < 1 || number > count) return std::nullopt;
    return static_cast<std::size_t>(number);
}

}  // namespace wrenlift
