#include "local/upload/deflate_splice.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#define ZLIB_CONST
#include <zlib.h>

namespace wrenlift {
namespace {

constexpr int raw_window_bits = -15;
constexpr std::size_t scratch_size = 64 * 1024;

// inflate's data_type after a Z_BLOCK return: the unused bits of the last
// byte taken, and whether it stopped just after a block's end.
constexpr int unused_bits_mask = 7;
constexpr int in_final_block = 64;
constexpr int at_block_end = 128;

Error inflate_error(const z_stream& stream, int code) {
    const char* detail = stream.msg != nullptr ? stream.msg : zError(code);
    return Error::message(fmt::format("compression failed: cannot decode a compressed block: {}", detail));
}

}  // namespace

DeflateSplicer::DeflateSplicer(std::unique_ptr<z_stream_s> stream)
    : stream_(std::move(stream)), scratch_(scratch_size) {}

DeflateSplicer::DeflateSplicer(DeflateSplicer&&) noexcept = default;
DeflateSplicer& DeflateSplicer::operator=(DeflateSplicer&& other) noexcept {
    if (this != &other) {
        if (stream_) inflateEnd(stream_.get());
        stream_ = std::move(other.stream_);
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

DeflateSplicer::~DeflateSplicer() {
    if (stream_) inflateEnd(stream_.get());
}

Result<DeflateSplicer> DeflateSplicer::create() {
    auto stream = std::make_unique<z_stream>();
    const int code = inflateInit2(stream.get(), raw_window_bits);
    if (code != Z_OK) return inflate_error(*stream, code);
    return DeflateSplicer(std::move(stream));
}

Result<DeflateLayout> DeflateSplicer::walk(const unsigned char* bytes, std::size_t size,
                                           std::size_t head_size) {
    z_stream& stream = *stream_;
    if (size > 0xffffffffu) return Error::message("compression failed: block too large");
    if (int code = inflateReset(&stream); code != Z_OK) return inflate_error(stream, code);
    stream.next_in = bytes;
    stream.avail_in = static_cast<uInt>(size);
    DeflateLayout layout;
    bool head_seen = head_size == 0;
    std::size_t decoded = 0;
    for (;;) {
        // The scratch buffer is refilled from its start each time; until the
        // head is decoded it takes no more than the head, so that inflate
        // stops right there.
        const std::size_t room = head_seen ? scratch_.size() : std::min(scratch_.size(), head_size - decoded);
        stream.next_out = scratch_.data();
        stream.avail_out = static_cast<uInt>(room);
        const int code = inflate(&stream, Z_BLOCK);
        decoded += room - stream.avail_out;
        if (!head_seen && decoded >= head_size) {
            layout.head_cost = stream.total_in;
            head_seen = true;
        }
        const std::size_t unused = static_cast<std::size_t>(stream.data_type & unused_bits_mask);
        const bool final_block = (stream.data_type & in_final_block) != 0;
        if (code == Z_STREAM_END || (code == Z_OK && (stream.data_type & at_block_end) != 0 && final_block)) {
            layout.padding_bits = unused;
            break;
        }
        if (code != Z_OK && code != Z_BUF_ERROR) return inflate_error(stream, code);
        if ((stream.data_type & at_block_end) != 0) {
            // Stopped between two blocks: the next block's header starts here.
            layout.last_header_bit = std::size_t{stream.total_in} * 8 - unused;
        } else if (code == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0)) {
            return Error::message("compression failed: a compressed block ends early");
        }
    }
    if (stream.avail_in != 0) return Error::message("compression failed: bytes after a compressed block");
    if (!head_seen) layout.head_cost = size;
    layout.decoded_size = decoded;
    return layout;
}

std::size_t make_continuable(std::vector<unsigned char>& bytes, std::size_t size,
                             const DeflateLayout& layout) {
    // Deflate packs bits from the least significant end of each byte; the
    // final mark is a block header's first bit.
    const std::size_t header = layout.last_header_bit;
    bytes[header / 8] = static_cast<unsigned char>(bytes[header / 8] & ~(1u << (header % 8)));
    // A stored block's header is three zero bits, then the rest of its byte
    // is skipped; the padding of the final byte, cleared, can hold it.
    if (layout.padding_bits > 0)
        bytes[size - 1] = static_cast<unsigned char>(bytes[size - 1] & (0xffu >> layout.padding_bits));
    std::size_t end = size;
    const std::size_t needed = end + 5;
    if (bytes.size() < needed) bytes.resize(needed);
    if (layout.padding_bits < 3) bytes[end++] = 0;
    // The stored block's length, zero, and its complement.
    for (unsigned char byte : {0x00, 0x00, 0xff, 0xff}) bytes[end++] = byte;
    return end;
}

}  // namespace wrenlift
