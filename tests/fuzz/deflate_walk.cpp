// The walk over raw deflate streams that the archive writer splices: the
// input is any bytes. Whatever zlib's inflate decodes as one whole stream,
// the walk must decode to the same length with the same last block; nothing
// may make it read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include "fuzz_check.hpp"
#include "local/upload/deflate_splice.hpp"

namespace {

using wrenlift::fuzz::require;

struct Inflated {
    bool whole = false;
    std::size_t size = 0;
    std::size_t last_header_bit = 0;
};

Inflated inflate_whole(const std::uint8_t* data, std::size_t size) {
    Inflated found;
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return found;
    std::vector<unsigned char> scratch(1 << 16);
    stream.next_in = data;
    stream.avail_in = static_cast<uInt>(size);
    for (;;) {
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(scratch.size());
        const int code = inflate(&stream, Z_BLOCK);
        // With Z_BLOCK, inflate stops after the final block as after any
        // other, marking it the last.
        const bool after_final = code == Z_OK && (stream.data_type & 128) != 0 && (stream.data_type & 64) != 0;
        if (code == Z_STREAM_END || after_final) {
            found.whole = stream.avail_in == 0;
            break;
        }
        if (code != Z_OK) break;
        if ((stream.data_type & 128) != 0)
            found.last_header_bit =
                std::size_t{stream.total_in} * 8 - static_cast<std::size_t>(stream.data_type & 7);
        if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    found.size = stream.total_out;
    inflateEnd(&stream);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto layout = wrenlift::walk_deflate_stream(std::span<const unsigned char>(data, size), 32768);
    const Inflated reference = inflate_whole(data, size);
    if (reference.whole) {
        require(static_cast<bool>(layout), "a stream zlib decodes is walked");
        require(layout->decoded_size == reference.size, "the walk decodes as much as zlib");
        require(layout->last_header_bit == reference.last_header_bit, "the walk finds zlib's last block");
    }
    if (layout) {
        require(layout->head_cost <= size, "the head costs no more than the stream");
        require(layout->padding_bits < 8, "padding is part of one byte");
    }
    return 0;
}
