// Where a stream of bytes goes. Besides taking bytes to copy, a sink lends
// room at the end of the stream, so that a producer reading a file can read
// it straight into the sink's own buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

class ByteSink {
public:
    virtual ~ByteSink() = default;

    virtual Status write(std::string_view bytes) = 0;

    // At least one byte of room at the end of the stream. What is put there
    // belongs to the stream once `commit` has counted it; the room is valid
    // until then.
    virtual Result<std::span<char>> room() = 0;
    virtual Status commit(std::size_t count) = 0;
};

}  // namespace wrenlift
