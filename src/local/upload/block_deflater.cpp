#include "local/upload/block_deflater.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#define ZLIB_CONST
#include <zlib.h>

#ifdef WRENLIFT_HAVE_LIBDEFLATE
#include <libdeflate.h>

#include "local/upload/deflate_splice.hpp"
#endif

namespace wrenlift {
namespace {

constexpr int raw_window_bits = -15;  // the largest window, no wrapper: the gzip frame is ours
constexpr int memory_level = 8;

Error zlib_error(const z_stream& stream, int code) {
    const char* detail = stream.msg != nullptr ? stream.msg : zError(code);
    return Error::message(fmt::format("compression failed: {}", detail));
}

// zlib counts in 32 bits; a block is far smaller, but a caller's span need not be.
Status check_size(std::size_t size) {
    if (size > 0xffffffffu) return Error::message("compression failed: block too large");
    return {};
}

std::uint32_t crc_of(std::span<const char> bytes) {
#ifdef WRENLIFT_HAVE_LIBDEFLATE
    // Several times faster than zlib's on the same processor.
    return libdeflate_crc32(0, bytes.data(), bytes.size());
#else
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
#endif
}

#ifdef WRENLIFT_HAVE_LIBDEFLATE
struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// Whether the block's first window of input cost so much more per byte than
// the rest that it likely repeats the bytes before the block, which only a
// primed compressor can refer to. Content that changes its nature inside a
// block can look the same; it only costs a second compression.
bool head_repeats_window(std::size_t input_size, std::size_t compressed_size, std::size_t head_cost) {
    if (input_size < 2 * deflate_window_size || head_cost >= compressed_size) return false;
    const double head_rate = static_cast<double>(head_cost) / deflate_window_size;
    const double tail_rate =
        static_cast<double>(compressed_size - head_cost) / static_cast<double>(input_size - deflate_window_size);
    return head_rate > 2 * tail_rate + 1.0 / 16;
}
#endif

}  // namespace

struct BlockDeflater::Parts {
    Mode mode;
    // zlib keeps a pointer back to the stream, so it stays at one address.
    std::unique_ptr<z_stream> zlib = std::make_unique<z_stream>();
    bool zlib_ready = false;
#ifdef WRENLIFT_HAVE_LIBDEFLATE
    std::unique_ptr<libdeflate_compressor, CompressorFree> libdeflate;
    UnfilledBuffer<unsigned char> second_try;  // zlib's output for a block that seems to repeat its window
#endif

    explicit Parts(Mode m) : mode(m) {}
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
    ~Parts() {
        if (zlib_ready) deflateEnd(zlib.get());
    }
};

BlockDeflater::BlockDeflater(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
BlockDeflater::BlockDeflater(BlockDeflater&&) noexcept = default;
BlockDeflater& BlockDeflater::operator=(BlockDeflater&& other) noexcept = default;
BlockDeflater::~BlockDeflater() = default;

bool BlockDeflater::uses_libdeflate() {
#ifdef WRENLIFT_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

Result<BlockDeflater> BlockDeflater::create(Levels levels, Mode mode) {
    auto parts = std::make_unique<Parts>(mode);
    const int code = deflateInit2(parts->zlib.get(), levels.zlib, Z_DEFLATED, raw_window_bits, memory_level,
                                  Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return zlib_error(*parts->zlib, code);
    parts->zlib_ready = true;
#ifdef WRENLIFT_HAVE_LIBDEFLATE
    if (mode == Mode::independent) {
        parts->libdeflate.reset(libdeflate_alloc_compressor(levels.libdeflate));
        if (!parts->libdeflate) return Error::message("compression failed: cannot set up libdeflate");
    }
#else
    (void)levels.libdeflate;
#endif
    return BlockDeflater(std::move(parts));
}

Status BlockDeflater::compress(DeflateBlock& block) {
    if (auto fits = check_size(block.input.size()); !fits) return fits;
    block.crc = crc_of(block.input);
#ifdef WRENLIFT_HAVE_LIBDEFLATE
    if (parts_->libdeflate) return compress_with_libdeflate(block);
#endif
    return compress_with_zlib(block, block.output, block.output_size);
}

Status BlockDeflater::compress_with_zlib(DeflateBlock& block, UnfilledBuffer<unsigned char>& output,
                                         std::size_t& size) {
    z_stream& stream = *parts_->zlib;
    const bool independent = parts_->mode == Mode::independent;
    if (independent) {
        int code = deflateReset(&stream);
        if (code == Z_OK && !block.dictionary.empty()) {
            code = deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                                        static_cast<uInt>(block.dictionary.size()));
        }
        if (code != Z_OK) return zlib_error(stream, code);
    }

    const int flush = block.last ? Z_FINISH : independent ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    // A sync flush adds an empty stored block: a few bytes beyond the bound.
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(block.input.size())) + 16;
    if (output.size() < bound) output.resize(bound);
    stream.next_in = reinterpret_cast<const Bytef*>(block.input.data());
    stream.avail_in = static_cast<uInt>(block.input.size());
    size = 0;
    for (;;) {
        // A continuous stream may release output held back from earlier
        // blocks, so even the bound can be exceeded: then the buffer grows.
        if (size == output.size()) output.resize(output.size() * 2);
        stream.next_out = output.data() + size;
        stream.avail_out = static_cast<uInt>(output.size() - size);
        const int code = deflate(&stream, flush);
        size = output.size() - stream.avail_out;
        if (code == Z_STREAM_END) break;
        if (code != Z_OK && code != Z_BUF_ERROR) return zlib_error(stream, code);
        // Without Z_FINISH, deflate is done once it leaves output room unused.
        if (flush != Z_FINISH && stream.avail_out != 0) break;
    }
    if (stream.avail_in != 0) return Error::message("compression failed: input left over");
    return {};
}

Status BlockDeflater::compress_with_libdeflate([[maybe_unused]] DeflateBlock& block) {
#ifdef WRENLIFT_HAVE_LIBDEFLATE
    const std::size_t input_size = block.input.size();
    const bool primed = !block.dictionary.empty();
    // Too short to tell from its own output whether the window would help:
    // only a stream's last block is, and zlib costs little on it.
    if (primed && input_size < 2 * deflate_window_size)
        return compress_with_zlib(block, block.output, block.output_size);

    // Room for the empty stored block that may follow, too.
    const std::size_t bound = libdeflate_deflate_compress_bound(parts_->libdeflate.get(), input_size) + 8;
    if (block.output.size() < bound) block.output.resize(bound);
    std::size_t size = libdeflate_deflate_compress(parts_->libdeflate.get(), block.input.data(), input_size,
                                                   block.output.data(), block.output.size());
    if (size == 0) return Error::message("compression failed: libdeflate's output exceeded its bound");
    block.output_size = size;
    if (block.last && !primed) return {};

    auto layout = walk_deflate_stream({block.output.data(), size}, deflate_window_size);
    if (!layout) return std::move(layout).error();
    if (layout->decoded_size != input_size)
        return Error::message("compression failed: a compressed block decodes to another size");
    if (!block.last) block.output_size = make_continuable(block.output, size, *layout);

    if (primed && head_repeats_window(input_size, size, layout->head_cost)) {
        std::size_t retried = 0;
        if (auto again = compress_with_zlib(block, parts_->second_try, retried); !again) return again;
        if (retried < block.output_size) {
            std::swap(block.output, parts_->second_try);
            block.output_size = retried;
        }
    }
    return {};
#else
    return Error::message("compression failed: built without libdeflate");
#endif
}

}  // namespace wrenlift
