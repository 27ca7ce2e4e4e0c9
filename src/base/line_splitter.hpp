// Cuts a byte stream that arrives in arbitrary pieces into lines. A line ends
// at "\n"; a "\r" just before it belongs to the break, so that output written
// with "\r\n" endings reads the same as output written with "\n". A "\r"
// anywhere else is part of the line.
//
// A line longer than the limit is handed on in pieces of the limit (one
// shorter where the cut would split a UTF-8 character), as soon as each is
// complete: whatever the stream holds, no more than about one piece waits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlift {

class LineSplitter {
public:
    static constexpr std::size_t default_max_line = 64 * 1024;

    explicit LineSplitter(std::size_t max_line = default_max_line) : max_line_(max_line < 4 ? 4 : max_line) {}

    // Hands every line completed by `bytes` to on_line, in order, without its
    // line break. The part after the last break waits for more bytes.
    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        pending_.append(bytes);
        std::size_t begin = 0;
        // Only the new bytes can hold a break: the rest was searched before.
        std::size_t search_from = pending_.size() - bytes.size();
        for (;;) {
            std::size_t end = pending_.find('\n', search_from);
            if (end == std::string::npos) break;
            std::string_view line(pending_.data() + begin, end - begin);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            on_line(pass_on_long_pieces(line, on_line));
            begin = end + 1;
            search_from = begin;
        }
        // A "\r" at the very end may still turn out to be part of a break,
        // so it neither counts towards the limit nor goes out with a piece.
        std::string_view rest(pending_.data() + begin, pending_.size() - begin);
        const std::size_t held = !rest.empty() && rest.back() == '\r' ? 1 : 0;
        rest.remove_suffix(held);
        const std::string_view left = pass_on_long_pieces(rest, on_line);
        pending_.erase(0, pending_.size() - left.size() - held);
    }

    // At the end of the stream: a last line without a break is still a line.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (pending_.empty()) return;
        std::string last;
        last.swap(pending_);
        on_line(pass_on_long_pieces(last, on_line));
    }

private:
    // Hands on the front of `text` one piece at a time while it is longer
    // than the limit; returns the rest.
    template <class OnLine>
    std::string_view pass_on_long_pieces(std::string_view text, OnLine& on_line) const {
        while (text.size() > max_line_) {
            const std::size_t cut = character_boundary(text, max_line_);
            on_line(text.substr(0, cut));
            text.remove_prefix(cut);
        }
        return text;
    }

    // `at`, or the start of the UTF-8 character that `at` falls inside; bytes
    // that are not UTF-8 are cut where the limit falls.
    static std::size_t character_boundary(std::string_view text, std::size_t at) {
        auto continuation = [&](std::size_t i) {
            return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        };
        std::size_t cut = at;
        while (cut > at - 3 && continuation(cut)) --cut;
        return continuation(cut) ? at : cut;
    }

    std::size_t max_line_;
    std::string pending_;
};

}  // namespace wrenlift
