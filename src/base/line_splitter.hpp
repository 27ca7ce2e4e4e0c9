// Cuts a byte stream that arrives in arbitrary pieces into lines. A line ends
// at "\n"; a "\r" just before it belongs to the break, so that output written
// with "\r\n" endings reads the same as output written with "\n". A "\r"
// anywhere else is part of the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlift {

class LineSplitter {
public:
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
            on_line(line);
            begin = end + 1;
            search_from = begin;
        }
        pending_.erase(0, begin);
    }

    // At the end of the stream: a last line without a break is still a line.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (pending_.empty()) return;
        std::string last;
        last.swap(pending_);
        on_line(std::string_view(last));
    }

private:
    std::string pending_;
};

}  // namespace wrenlift
