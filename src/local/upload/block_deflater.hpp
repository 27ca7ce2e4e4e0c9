// Raw deflate of a stream cut into blocks, one block at a time. A deflater
// either compresses every block on its own, so that blocks can be
// compressed on several threads and their outputs simply joined; or it
// carries one stream through all blocks in order, which is the plain serial
// compression.
//
// Independent blocks are compressed with libdeflate where it is built in:
// several times cheaper than zlib for about the same size, though it cannot
// be primed with the bytes before a block. When a block's first bytes
// compress much worse than the rest, they probably repeat what came before
// it, and the block is compressed again by zlib primed with that window;
// the smaller output is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "local/upload/unfilled_buffer.hpp"

struct z_stream_s;
struct libdeflate_compressor;

namespace wrenlift {

// How far back deflate's matches reach: the window a block carries over from
// the one before it.
inline constexpr std::size_t deflate_window_size = 32 * 1024;

// One block of input and, once compressed, its output.
struct DeflateBlock {
    // The up to 32 KiB of the stream just before this block: the window that
    // matches may reach back into. Used only by independent deflaters, and
    // by libdeflate's only when the block seems to repeat it.
    std::span<const char> dictionary;
    std::span<const char> input;
    bool last = false;  // the stream ends with this block

    // Filled by the deflater; `output` grows when it must and keeps its
    // capacity for the next use.
    UnfilledBuffer<unsigned char> output;
    std::size_t output_size = 0;
    std::uint32_t crc = 0;  // CRC-32 of `input` alone
};

class BlockDeflater {
public:
    enum class Mode {
        independent,  // every block alone, ending on a byte boundary
        continuous,   // one stream through the blocks, in order
    };

    struct Levels {
        int zlib = 6;
        int libdeflate = 6;  // for independent blocks, where built in
    };

    static Result<BlockDeflater> create(Levels levels, Mode mode);

    // Whether independent blocks go through libdeflate in this build.
    static bool uses_libdeflate();

    BlockDeflater(BlockDeflater&&) noexcept;
    BlockDeflater& operator=(BlockDeflater&&) noexcept;
    ~BlockDeflater();

    // Compresses `block.input` into `block.output`. An independent deflater
    // ends a block that is not the last as a sync flush does: the output
    // stops on a byte boundary and carries no end-of-stream mark, so the
    // next block's output may follow it directly.
    Status compress(DeflateBlock& block);

private:
    struct Parts;
    explicit BlockDeflater(std::unique_ptr<Parts> parts);

    Status compress_with_zlib(DeflateBlock& block, UnfilledBuffer<unsigned char>& output, std::size_t& size);
    Status compress_with_libdeflate(DeflateBlock& block);

    std::unique_ptr<Parts> parts_;
};

}  // namespace wrenlift
