// A value quoted as a shell word and split again by the POSIX rules must be
// the one word it was; a value with a NUL byte must be refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "local/ssh/shell_word.hpp"
#include "posix_words.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenlift::fuzz;
    const auto value = as_text(data, size);
    const auto word = wrenlift::shell_word(value);
    if (value.find('\0') != std::string_view::npos) {
        require(!word, "a value with a NUL byte is refused");
        return 0;
    }
    require(static_cast<bool>(word), "a value without a NUL byte is quoted");
    // Between two other words, as it stands in a command line.
    const auto words = split_posix_words("printf " + *word + " end");
    require(words.has_value(), "the quoted value starts no expansion");
    require(words->size() == 3, "the quoted value is one word");
    require((*words)[1] == value, "the word is the value, byte for byte");
    return 0;
}
