// config.json: whatever the file holds, reading it ends in a record or an
// error; a record read is saved as text that reads back as the same record.
#include <cstddef>
#include <cstdint>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "shared/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenlift::fuzz;
    const auto parsed = wrenlift::Config::parse(as_text(data, size));
    if (!parsed) {
        require(!parsed.error().text().empty(), "an error says what is wrong");
        return 0;
    }
    const std::string saved = parsed->to_file_text();
    require(wrenlift::is_valid_utf8(saved), "the saved text is UTF-8");
    const auto again = wrenlift::Config::parse(saved);
    require(static_cast<bool>(again), "the saved text reads back");
    require(*again == *parsed, "the saved text reads back as the same record");
    return 0;
}
