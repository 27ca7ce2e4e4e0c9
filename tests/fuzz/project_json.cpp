// wrenlift.json arrives with a cloned project: whatever it holds, reading it
// ends in a record or an error, and a record's user and address can be
// neither an option nor more than one word for ssh.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "shared/config/local_config.hpp"

namespace {

bool safe_for_the_target(const std::optional<std::string>& value) {
    if (!value) return true;
    if (!wrenlift::is_valid_utf8(*value) || value->starts_with('-')) return false;
    for (unsigned char c : *value) {
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '@') return false;
        if (std::string_view("|&;<>()$`\\\"'*?[]#~=%!{},").find(static_cast<char>(c)) !=
            std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenlift::fuzz;
    const auto parsed = wrenlift::LocalConfig::parse(as_text(data, size));
    if (!parsed) {
        require(!parsed.error().text().empty(), "an error says what is wrong");
        return 0;
    }
    require(safe_for_the_target(parsed->user), "the user is a plain word");
    require(safe_for_the_target(parsed->ip), "the address is a plain word");
    return 0;
}
