// Raw deflate of a stream cut into blocks, one block at a time. A deflater
// either compresses every block on its own, primed with the bytes before it,
// so that blocks can be compressed on several threads and their outputs
// simply joined; or it carries one stream through all blocks in order,
// which is the plain serial compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"

struct z_stream_s;

namespace wrenlift {

// One block of input and, once compressed, its output.
struct DeflateBlock {
    // The up to 32 KiB of the stream just before this block: the window that
    // matches may reach back into. Used only by independent deflaters.
    std::span<const char> dictionary;
    std::span<const char> input;
    bool last = false;  // the stream ends with this block

    // Filled by the deflater; `output` grows when it must and keeps its
    // capacity for the next use.
    std::vector<unsigned char> output;
    std::size_t output_size = 0;
    std::uint32_t crc = 0;  // CRC-32 of `input` alone
};

class BlockDeflater {
public:
    enum class Mode {
        independent,  // every block alone, ending on a byte boundary
        continuous,   // one stream through the blocks, in order
    };

    static Result<BlockDeflater> create(int level, Mode mode);

    BlockDeflater(BlockDeflater&&) noexcept;
    BlockDeflater& operator=(BlockDeflater&&) noexcept;
    ~BlockDeflater();

    // Compresses `block.input` into `block.output`. An independent deflater
    // ends a block that is not the last with a sync flush: the output stops
    // on a byte boundary and carries no end-of-stream mark, so the next
    // block's output may follow it directly.
    Status compress(DeflateBlock& block);

    // The most a block of `input_size` bytes can take compressed.
    std::size_t output_bound(std::size_t input_size);

private:
    BlockDeflater(std::unique_ptr<z_stream_s> stream, Mode mode);

    // zlib keeps a pointer back to the stream, so it stays at one address.
    std::unique_ptr<z_stream_s> stream_;
    Mode mode_;
};

}  // namespace wrenlift
