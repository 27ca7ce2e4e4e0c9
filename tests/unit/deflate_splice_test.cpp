// The walk over a raw deflate stream, judged by zlib's inflate: it must find
// the same last block, the same end and the same decoded length on streams of
// every kind of block, and refuse what zlib would not decode.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#define ZLIB_CONST
#include <zlib.h>

#include "local/upload/deflate_splice.hpp"
#include "sample_data.hpp"

namespace wrenlift {
namespace {

using Bytes = std::vector<unsigned char>;

using testing_support::random_bytes;
using testing_support::text_like;

// zlib, with the input fed in pieces of `piece` bytes, each ended by
// `flush`, so that one stream holds many blocks of the chosen kinds.
Bytes zlib_stream(const std::string& data, int level, int strategy, std::size_t piece, int flush) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64 * (data.size() / piece + 2));
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    std::size_t offset = 0;
    for (;;) {
        const std::size_t count = std::min(piece, data.size() - offset);
        stream.next_in = reinterpret_cast<const Bytef*>(data.data() + offset);
        stream.avail_in = static_cast<uInt>(count);
        offset += count;
        const bool end = offset == data.size();
        const int code = deflate(&stream, end ? Z_FINISH : flush);
        if (end) {
            EXPECT_EQ(code, Z_STREAM_END);
            break;
        }
        EXPECT_EQ(code, Z_OK);
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

Bytes libdeflate_stream(const std::string& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(compressor, data.size()));
    out.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

// What zlib's inflate finds, stopping at every block boundary.
struct Reference {
    bool complete = false;
    std::size_t last_header_bit = 0;
    std::size_t padding_bits = 0;
    std::size_t decoded_size = 0;
};

Reference inflate_layout(const Bytes& bytes) {
    Reference found;
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    std::vector<unsigned char> scratch(1 << 16);
    stream.next_in = bytes.data();
    stream.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(scratch.size());
        const int code = inflate(&stream, Z_BLOCK);
        const auto unused = static_cast<std::size_t>(stream.data_type & 7);
        // With Z_BLOCK, inflate stops after the final block as after any
        // other, marking it the last.
        const bool after_final =
            code == Z_OK && (stream.data_type & 128) != 0 && (stream.data_type & 64) != 0;
        if (code == Z_STREAM_END || after_final) {
            found.complete = stream.avail_in == 0;
            found.padding_bits = unused;
            break;
        }
        if (code != Z_OK) break;
        // Between two blocks: the next header starts here.
        if ((stream.data_type & 128) != 0) found.last_header_bit = std::size_t{stream.total_in} * 8 - unused;
        if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    found.decoded_size = stream.total_out;
    inflateEnd(&stream);
    return found;
}

TEST(DeflateWalk, FindsWhatInflateFindsInStreamsOfEveryKind) {
    const std::string text = text_like(300000, 1);
    const std::string noise = random_bytes(150000, 2);
    const std::string mixed = text_like(70000, 3) + random_bytes(40000, 4) + text_like(90000, 5);
    // Runs make matches of every length up to the longest, 258.
    std::string runs;
    for (std::size_t length = 1; length < 600; length += 7)
        runs += std::string(length, 'a') + text_like(length, 9);
    struct Case {
        std::string what;
        std::function<Bytes()> make;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"stored only", [&] { return zlib_stream(noise, 0, Z_DEFAULT_STRATEGY, 70000, Z_NO_FLUSH); },
         noise.size()},
        {"fixed codes", [&] { return zlib_stream(text, 6, Z_FIXED, 300000, Z_NO_FLUSH); }, text.size()},
        {"literals only", [&] { return zlib_stream(text, 6, Z_HUFFMAN_ONLY, 300000, Z_NO_FLUSH); },
         text.size()},
        {"runs only", [&] { return zlib_stream(mixed, 6, Z_RLE, 300000, Z_NO_FLUSH); }, mixed.size()},
        {"dynamic, level 9", [&] { return zlib_stream(text, 9, Z_DEFAULT_STRATEGY, 300000, Z_NO_FLUSH); },
         text.size()},
        // Sync flushes leave empty stored blocks between coded ones; partial
        // flushes empty fixed ones; Z_BLOCK ends blocks anywhere in a byte.
        {"sync flushes", [&] { return zlib_stream(mixed, 6, Z_DEFAULT_STRATEGY, 7777, Z_SYNC_FLUSH); },
         mixed.size()},
        {"partial flushes", [&] { return zlib_stream(text, 1, Z_DEFAULT_STRATEGY, 3001, Z_PARTIAL_FLUSH); },
         text.size()},
        {"block flushes", [&] { return zlib_stream(mixed, 6, Z_FIXED, 5003, Z_BLOCK); }, mixed.size()},
        {"long matches", [&] { return zlib_stream(runs, 6, Z_DEFAULT_STRATEGY, runs.size(), Z_NO_FLUSH); },
         runs.size()},
        {"libdeflate, long matches", [&] { return libdeflate_stream(runs, 9); }, runs.size()},
        {"libdeflate 1", [&] { return libdeflate_stream(mixed, 1); }, mixed.size()},
        {"libdeflate 6", [&] { return libdeflate_stream(mixed, 6); }, mixed.size()},
        {"libdeflate 12", [&] { return libdeflate_stream(text, 12); }, text.size()},
        {"libdeflate, incompressible", [&] { return libdeflate_stream(noise, 6); }, noise.size()},
        {"libdeflate, short", [&] { return libdeflate_stream("hello, hello, hello", 6); }, 19},
        {"libdeflate, empty", [&] { return libdeflate_stream("", 6); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = c.make();
        const Reference expected = inflate_layout(stream);
        ASSERT_TRUE(expected.complete);
        ASSERT_EQ(expected.decoded_size, c.size);
        auto layout = walk_deflate_stream(stream, 32768);
        ASSERT_TRUE(layout) << layout.error().diagnostic();
        EXPECT_EQ(layout->decoded_size, expected.decoded_size);
        EXPECT_EQ(layout->last_header_bit, expected.last_header_bit);
        EXPECT_EQ(layout->padding_bits, expected.padding_bits);
        EXPECT_GT(layout->head_cost, 0u);
        EXPECT_LE(layout->head_cost, stream.size());
        if (c.size < 32768) {
            EXPECT_EQ(layout->head_cost, stream.size());
        }
    }
}

TEST(DeflateWalk, HeadCostIsWhatTheFirstBytesTook) {
    // Stored blocks cost their bytes and five more for the first block's header.
    const Bytes stored = zlib_stream(random_bytes(100000, 6), 0, Z_DEFAULT_STRATEGY, 100000, Z_NO_FLUSH);
    auto layout = walk_deflate_stream(stored, 32768);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->head_cost, 5u + 32768u);

    // Text that turns into noise: the head is far cheaper than the stream.
    const Bytes coded = libdeflate_stream(text_like(40000, 7) + random_bytes(60000, 8), 6);
    layout = walk_deflate_stream(coded, 32768);
    ASSERT_TRUE(layout);
    EXPECT_LT(layout->head_cost, 32768u / 2);
    EXPECT_GT(layout->head_cost, 0u);
}

// Writes bits as deflate reads them: values lowest bit first, Huffman codes
// highest bit first.
class BitWriter {
public:
    BitWriter& value(unsigned bits, unsigned count) {
        for (unsigned i = 0; i < count; ++i) bit((bits >> i) & 1u);
        return *this;
    }
    BitWriter& code(unsigned bits, unsigned count) {
        for (unsigned i = count; i-- > 0;) bit((bits >> i) & 1u);
        return *this;
    }
    Bytes bytes() const { return bytes_; }

private:
    void bit(unsigned b) {
        if (used_ % 8 == 0) bytes_.push_back(0);
        bytes_.back() = static_cast<unsigned char>(bytes_.back() | (b << (used_ % 8)));
        ++used_;
    }
    Bytes bytes_;
    std::size_t used_ = 0;
};

// A final fixed-code block: 'a' (code 0x30 + 'a', 8 bits), then the given
// match (length symbol 257: 7 bits of 1; distance symbol: 5 bits), then the
// end of the block (7 zero bits).
Bytes fixed_block_with_match(unsigned distance_symbol, bool literal_first) {
    BitWriter out;
    out.value(1, 1).value(1, 2);
    if (literal_first) out.code(0x30 + 'a', 8);
    out.code(1, 7).code(distance_symbol, 5).code(0, 7);
    return out.bytes();
}

TEST(DeflateWalk, RefusesWhatIsNotOneWholeStream) {
    const std::string data = text_like(100000, 50);
    const Bytes whole = zlib_stream(data, 6, Z_DEFAULT_STRATEGY, data.size(), Z_NO_FLUSH);
    ASSERT_TRUE(walk_deflate_stream(whole, 32768));
    Bytes longer = whole;
    longer.push_back(0);
    // What the splice makes of it: no block claims to end the stream.
    UnfilledBuffer<unsigned char> spliced(whole.begin(), whole.end());
    const std::size_t spliced_size = make_continuable(spliced, whole.size(), *walk_deflate_stream(whole, 0));
    const Bytes open(spliced.begin(), spliced.begin() + static_cast<std::ptrdiff_t>(spliced_size));

    // A dynamic block whose code-length code gives four codes one bit each.
    const Bytes oversubscribed = BitWriter()
                                     .value(1, 1)
                                     .value(2, 2)
                                     .value(0, 5)
                                     .value(0, 5)
                                     .value(0, 4)
                                     .value(1, 3)
                                     .value(1, 3)
                                     .value(1, 3)
                                     .value(1, 3)
                                     .bytes();
    // A stored block whose length's complement is wrong.
    const Bytes bad_length =
        BitWriter().value(1, 1).value(0, 2).value(0, 5).value(3, 16).value(3, 16).bytes();
    ASSERT_TRUE(walk_deflate_stream(fixed_block_with_match(0, true), 0))
        << "the crafted block itself is sound";

    struct Case {
        std::string what;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"cut in the middle", {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)}},
        {"last byte missing", {whole.begin(), whole.end() - 1}},
        {"a byte after the end", longer},
        {"not deflate", {0xff, 0xff, 0xff, 0xff}},
        {"no final block", open},
        {"a block of the reserved type", BitWriter().value(1, 1).value(3, 2).value(0, 13).bytes()},
        {"over-subscribed code", oversubscribed},
        {"stored length and complement disagree", bad_length},
        {"a match before the first byte", fixed_block_with_match(0, false)},
        {"a match further back than the stream", fixed_block_with_match(1, true)},
        {"a distance symbol that does not exist", fixed_block_with_match(30, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(inflate_layout(c.bytes).complete) << "zlib decodes the case: it proves nothing";
        EXPECT_FALSE(walk_deflate_stream(c.bytes, 32768));
    }
}

}  // namespace
}  // namespace wrenlift
