// The end of a byte stream of any length in bounded memory: for output that
// is shown only after the fact, where the last lines say the most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace wrenlift {

struct Tail {
    std::string text;        // the kept end, beginning with a whole line
    std::uint64_t left_out;  // bytes of the stream before it
};

class TailBuffer {
public:
    explicit TailBuffer(std::size_t limit) : limit_(limit) {}

    // Memory stays below twice the limit (plus the piece being added): the
    // front is dropped in large steps, so each byte is moved only a bounded
    // number of times.
    void append(std::string_view bytes) {
        kept_.append(bytes);
        if (kept_.size() > 2 * limit_) drop_front(kept_.size() - limit_);
    }

    // At most `limit` bytes. When the front that was left out ends inside a
    // line, that line is left out whole, unless no other line would remain.
    Tail finish() && {
        if (kept_.size() > limit_) drop_front(kept_.size() - limit_);
        if (left_out_ > 0 && last_left_out_ != '\n') {
            const std::size_t line_break = kept_.find('\n');
            if (line_break != std::string::npos && line_break + 1 < kept_.size()) drop_front(line_break + 1);
        }
        return Tail{std::move(kept_), left_out_};
    }

private:
    void drop_front(std::size_t count) {
        last_left_out_ = kept_[count - 1];
        kept_.erase(0, count);
        left_out_ += count;
    }

    std::size_t limit_;
    std::string kept_;
    std::uint64_t left_out_ = 0;
    char last_left_out_ = '\n';
};

}  // namespace wrenlift
