/*
 * Quotes a value for the server's shell; a quote inside closes the word, adds an escaped quote and
 * reopens it: it's becomes 'it'\''s'.
 */
#include "local/ssh/shell_word.hpp"

namespace wrenlift {

Result<std::string> shell_word(std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        return Error::message("A value containing a NUL byte cannot be passed to the server");
    std::string word;
    word.reserve(value.size() + 2);
    word += '\'';
    for (char c : value) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

}  // namespace wrenlift
