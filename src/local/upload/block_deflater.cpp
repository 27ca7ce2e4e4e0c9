#include "local/upload/block_deflater.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#define ZLIB_CONST
#include <zlib.h>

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

}  // namespace

BlockDeflater::BlockDeflater(std::unique_ptr<z_stream_s> stream, Mode mode)
    : stream_(std::move(stream)), mode_(mode) {}

BlockDeflater::BlockDeflater(BlockDeflater&&) noexcept = default;
BlockDeflater& BlockDeflater::operator=(BlockDeflater&& other) noexcept {
    if (this != &other) {
        if (stream_) deflateEnd(stream_.get());
        stream_ = std::move(other.stream_);
        mode_ = other.mode_;
    }
    return *this;
}

BlockDeflater::~BlockDeflater() {
    if (stream_) deflateEnd(stream_.get());
}

Result<BlockDeflater> BlockDeflater::create(int level, Mode mode) {
    auto stream = std::make_unique<z_stream>();
    const int code =
        deflateInit2(stream.get(), level, Z_DEFLATED, raw_window_bits, memory_level, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return zlib_error(*stream, code);
    return BlockDeflater(std::move(stream), mode);
}

std::size_t BlockDeflater::output_bound(std::size_t input_size) {
    // A sync flush adds an empty stored block: a few bytes beyond the bound.
    return deflateBound(stream_.get(), static_cast<uLong>(input_size)) + 16;
}

Status BlockDeflater::compress(DeflateBlock& block) {
    z_stream& stream = *stream_;
    if (auto fits = check_size(block.input.size()); !fits) return fits;
    if (mode_ == Mode::independent) {
        int code = deflateReset(&stream);
        if (code == Z_OK && !block.dictionary.empty()) {
            code = deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                                        static_cast<uInt>(block.dictionary.size()));
        }
        if (code != Z_OK) return zlib_error(stream, code);
    }

    const int flush = block.last ? Z_FINISH : mode_ == Mode::independent ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    if (block.output.size() < output_bound(block.input.size()))
        block.output.resize(output_bound(block.input.size()));
    stream.next_in = reinterpret_cast<const Bytef*>(block.input.data());
    stream.avail_in = static_cast<uInt>(block.input.size());
    block.output_size = 0;
    for (;;) {
        // A continuous stream may release output held back from earlier
        // blocks, so even the bound can be exceeded: then the buffer grows.
        if (block.output_size == block.output.size()) block.output.resize(block.output.size() * 2);
        stream.next_out = block.output.data() + block.output_size;
        stream.avail_out = static_cast<uInt>(block.output.size() - block.output_size);
        const int code = deflate(&stream, flush);
        block.output_size = block.output.size() - stream.avail_out;
        if (code == Z_STREAM_END) break;
        if (code != Z_OK && code != Z_BUF_ERROR) return zlib_error(stream, code);
        // Without Z_FINISH, deflate is done once it leaves output room unused.
        if (flush != Z_FINISH && stream.avail_out != 0) break;
    }
    if (stream.avail_in != 0) return Error::message("compression failed: input left over");
    block.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(block.input.data()), static_cast<uInt>(block.input.size())));
    return {};
}

}  // namespace wrenlift
