// The answer to the key menu: the first input byte is the number of keys
// offered, the rest is the answer. A choice is always one of the keys, and
// it is the number the answer spells.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "local/configure/key_menu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenlift::fuzz;
    if (size == 0) return 0;
    const std::size_t count = data[0];
    const auto answer = as_text(data + 1, size - 1);
    const auto choice = wrenlift::parse_menu_choice(answer, count);
    if (!choice) return 0;
    require(*choice >= 1 && *choice <= count, "a choice is one of the keys offered");
    std::string_view digits = wrenlift::trim(answer);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    require(digits == std::to_string(*choice), "the choice is the number the answer spells");
    return 0;
}
