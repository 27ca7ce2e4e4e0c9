// Makes a complete raw deflate stream continuable, so that streams
// compressed apart can be joined into one: the last block loses its final
// mark and an empty stored block brings the end to a byte boundary, which
// is what a sync flush would have written there.
//
// Where the last block starts is only known by decoding every block before
// it, so the stream is inflated once (into a scratch buffer) with zlib,
// which reports each block boundary it reaches.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/result.hpp"

struct z_stream_s;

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

class DeflateSplicer {
public:
    static Result<DeflateSplicer> create();

    DeflateSplicer(DeflateSplicer&&) noexcept;
    DeflateSplicer& operator=(DeflateSplicer&&) noexcept;
    ~DeflateSplicer();

    // Decodes the whole raw deflate stream in `bytes`, which must end with
    // its final block and nothing after it.
    Result<DeflateLayout> walk(const unsigned char* bytes, std::size_t size, std::size_t head_size);

private:
    explicit DeflateSplicer(std::unique_ptr<z_stream_s> stream);

    std::unique_ptr<z_stream_s> stream_;
    std::vector<unsigned char> scratch_;
};

// Rewrites the stream of `size` bytes at the front of `bytes`, laid out as
// `layout` says, to end without a final block and on a byte boundary;
// returns its new size. `bytes` grows when it must.
std::size_t make_continuable(std::vector<unsigned char>& bytes, std::size_t size,
                             const DeflateLayout& layout);

}  // namespace wrenlift
