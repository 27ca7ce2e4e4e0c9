// Makes a complete raw deflate stream continuable, so that streams
// compressed apart can be joined into one: the last block loses its final
// mark and an empty stored block brings the end to a byte boundary, which
// is what a sync flush would have written there.
//
// Where the last block starts is only known by decoding every block before
// it. Nothing of the decoded data is needed, only how long it is, so the
// walk reads the codes and skips what they stand for: several times cheaper
// than inflating the stream.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "local/upload/unfilled_buffer.hpp"

namespace wrenlift {

// What decoding a raw deflate stream found out.
struct DeflateLayout {
    std::size_t last_header_bit = 0;  // the last block's header, in bits from the start
    std::size_t padding_bits = 0;     // unused bits at the end of the final byte
    std::size_t decoded_size = 0;
    // The compressed bytes read once `head_size` bytes were decoded (or all
    // of them when the stream is shorter): what the head of the stream cost.
    std::size_t head_cost = 0;
};

// Decodes the whole raw deflate stream in `stream`, which must end with its
// final block and nothing after it.
Result<DeflateLayout> walk_deflate_stream(std::span<const unsigned char> stream, std::size_t head_size);

// Rewrites the stream of `size` bytes at the front of `bytes`, laid out as
// `layout` says, to end without a final block and on a byte boundary;
// returns its new size. `bytes` grows when it must.
std::size_t make_continuable(UnfilledBuffer<unsigned char>& bytes, std::size_t size,
                             const DeflateLayout& layout);

}  // namespace wrenlift
