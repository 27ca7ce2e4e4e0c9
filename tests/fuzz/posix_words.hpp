// A word splitter with the quoting rules of the POSIX shell language, as the
// oracle for the words this program writes for the server's shell. It
// refuses, rather than expands, anything a shell would act on: an unquoted
// character that starts an expansion, a redirection, a pattern or a further
// command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlift::fuzz {

inline std::optional<std::vector<std::string>> split_posix_words(std::string_view line) {
    constexpr std::string_view acting = "|&;<>()$`*?[]#~{}!";
    constexpr std::string_view double_quote_escapable = "$`\"\\\n";
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end;
        } else if (c == '"') {
            in_word = true;
            for (++i;; ++i) {
                if (i >= line.size()) return std::nullopt;
                const char d = line[i];
                if (d == '"') break;
                if (d == '$' || d == '`') return std::nullopt;
                if (d == '\\' && i + 1 < line.size() &&
                    double_quote_escapable.find(line[i + 1]) != std::string_view::npos) {
                    if (line[++i] != '\n') word += line[i];
                } else {
                    word += d;
                }
            }
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return std::nullopt;
            // A backslash before a line break joins the lines.
            if (line[++i] != '\n') {
                word += line[i];
                in_word = true;
            }
        } else if (acting.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace wrenlift::fuzz
