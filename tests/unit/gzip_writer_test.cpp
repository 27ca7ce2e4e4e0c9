// The block-parallel gzip writer, judged by zlib's own inflate and gzip
// wrapper: one member, the right header and trailer, the input back
// unchanged whatever the number of workers and wherever the blocks end.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include "local/upload/block_deflater.hpp"
#include "local/upload/gzip_writer.hpp"
#include "inflate.hpp"
#include "sample_data.hpp"
#include "temp_dir.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// The writer's mechanics do not depend on the block size: a small one keeps
// the many-block cases quick. TheDefaultBlockSize... covers the real one.
constexpr std::size_t block = 256 * 1024;

// Each test's own directory.
class TempDir : public testing_support::TempDir {
public:
    TempDir() : testing_support::TempDir("gzip-test") {}
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

using testing_support::inflate_first_member;
using testing_support::inflate_stream;
using testing_support::Member;
using testing_support::random_bytes;
using testing_support::text_like;

// What zlib's own gzip wrapper writes for `data` in one serial stream.
std::string zlib_gzip(const std::string& data, std::string name) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    header.os = 3;
    header.name = reinterpret_cast<Bytef*>(name.data());
    EXPECT_EQ(deflateSetHeader(&stream, &header), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Feeds `data` in pieces of the given sizes, in turn, alternating between
// copying it in and filling the lent room, the way the tar writer does both.
Status feed(GzipWriter& writer, const std::string& data, const std::vector<std::size_t>& pieces) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], data.size() - at);
        if (i % 2 == 0) {
            if (auto written = writer.write({data.data() + at, size}); !written) return written;
            at += size;
            continue;
        }
        for (std::size_t left = size; left > 0;) {
            auto room = writer.room();
            if (!room) return std::move(room).error();
            const std::size_t count = std::min(left, room->size());
            std::copy_n(data.data() + at, count, room->data());
            if (auto committed = writer.commit(count); !committed) return committed;
            at += count;
            left -= count;
        }
    }
    return {};
}

std::string write_gzip(const fs::path& path, const std::string& data, unsigned workers,
                       const std::vector<std::size_t>& pieces = {block}) {
    auto writer = GzipWriter::create(path, "data.tar", workers, block);
    if (!writer) {
        ADD_FAILURE() << writer.error().diagnostic();
        return {};
    }
    EXPECT_EQ(writer->workers(), workers);
    auto fed = feed(*writer, data, pieces);
    EXPECT_TRUE(fed) << (fed ? "" : fed.error().diagnostic());
    auto finished = writer->finish();
    EXPECT_TRUE(finished) << (finished ? "" : finished.error().diagnostic());
    return read_file(path);
}

TEST(GzipWriter, OneMemberWithTheInputBackForEveryWorkerCountAndBlockEnd) {
    struct Case {
        std::string what;
        std::string data;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {"empty", "", {block}},
        {"one byte", "x", {block}},
        {"less than the window", text_like(20000, 1), {7, 4096}},
        {"one byte short of a block", text_like(block - 1, 2), {block}},
        {"exactly one block", text_like(block, 3), {1000, block}},
        {"one byte over a block", text_like(block + 1, 4), {block, 1}},
        {"many blocks, odd pieces", text_like(9 * block + 12345, 5), {511, 70000, 3, block + 9}},
        {"incompressible", random_bytes(3 * block + 100, 6), {65536}},
    };
    TempDir dir;
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + ", workers " + std::to_string(workers));
            const std::string gz = write_gzip(dir.path() / "out.gz", c.data, workers, c.pieces);
            ASSERT_GT(gz.size(), 18u);
            const Member member = inflate_first_member(gz);
            ASSERT_EQ(member.code, Z_STREAM_END);
            EXPECT_EQ(member.left_over, 0u) << "more than one member";
            EXPECT_TRUE(member.data == c.data)
                << "inflated " << member.data.size() << " bytes, wrote " << c.data.size();
            // The trailer, read directly rather than trusting inflate's check.
            const auto crc =
                crc32(0, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size()));
            EXPECT_EQ(le32(gz, gz.size() - 8), crc);
            EXPECT_EQ(le32(gz, gz.size() - 4), static_cast<std::uint32_t>(c.data.size()));
            // The header is that of zlib's own wrapper at level 6.
            const std::string reference = zlib_gzip(c.data, "data.tar");
            EXPECT_EQ(gz.substr(0, 19), reference.substr(0, 19));
        }
    }
}

TEST(GzipWriter, OneWorkerWritesWhatASerialCompressorWrites) {
    TempDir dir;
    const std::string data =
        text_like(5 * block + 777, 9) + random_bytes(block / 2, 10) + text_like(block, 11);
    EXPECT_TRUE(write_gzip(dir.path() / "one.gz", data, 1, {3000, block}) == zlib_gzip(data, "data.tar"));
}

// libdeflate in one call on the whole input: the size the blocks are held to.
std::size_t libdeflate_size(const std::string& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::vector<unsigned char> out(libdeflate_gzip_compress_bound(compressor, data.size()));
    const std::size_t size =
        libdeflate_gzip_compress(compressor, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    return size;
}

// Content that repeats from one block to the next compresses well only when
// each block may match into the window before it; other content must lose
// little to being cut into blocks.
TEST(GzipWriter, BlocksMatchIntoTheWindowBeforeThemAndStayCloseToSerialSize) {
    TempDir dir;
    const std::string chunk = random_bytes(30000, 12);
    std::string repeated;
    while (repeated.size() < 12 * block) repeated += chunk;
    const std::size_t serial = zlib_gzip(repeated, "data.tar").size();
    const std::size_t parallel = write_gzip(dir.path() / "p.gz", repeated, 4).size();
    EXPECT_LE(parallel, serial + serial / 100) << "serial " << serial;

    // The workers' compressor judged against itself on the whole stream:
    // libdeflate's level 6 is itself a few per cent larger than zlib's on
    // this narrow vocabulary, which is no fault of the blocks.
    const std::string text = text_like(24 * block, 13);
    const std::size_t whole =
        BlockDeflater::uses_libdeflate() ? libdeflate_size(text, 6) : zlib_gzip(text, "").size();
    const std::size_t blocks = write_gzip(dir.path() / "t.gz", text, 4).size();
    EXPECT_LE(blocks, whole + whole / 100) << "in one piece " << whole;
}

// The block size the archive is written with, with several workers, the
// input fed in pieces that straddle its blocks.
TEST(GzipWriter, TheDefaultBlockSizeJoinsItsBlocksLikeAnyOther) {
    TempDir dir;
    const std::string data = text_like(gzip_block_size + 5000, 16) + random_bytes(gzip_block_size / 2, 17);
    auto writer = GzipWriter::create(dir.path() / "d.gz", "data.tar", 2);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(feed(*writer, data, {100000, 3}));
    ASSERT_TRUE(writer->finish());
    const Member member = inflate_first_member(read_file(dir.path() / "d.gz"));
    ASSERT_EQ(member.code, Z_STREAM_END);
    EXPECT_EQ(member.left_over, 0u);
    EXPECT_TRUE(member.data == data);
}

TEST(GzipWriter, WorkersAreJoinedAndAnUnfinishedFileRemoved) {
    TempDir dir;
    const std::size_t before = thread_count();
    const fs::path abandoned = dir.path() / "abandoned.gz";
    const fs::path finished = dir.path() / "finished.gz";
    {
        auto writer = GzipWriter::create(abandoned, "a.tar", 3, block);
        ASSERT_TRUE(writer);
        EXPECT_EQ(thread_count(), before + 3);
        ASSERT_TRUE(feed(*writer, text_like(10 * block, 14), {block / 3}));
        EXPECT_TRUE(fs::exists(abandoned));
    }
    EXPECT_EQ(thread_count(), before);
    EXPECT_FALSE(fs::exists(abandoned));

    auto writer = GzipWriter::create(finished, "f.tar", 3, block);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(feed(*writer, text_like(3 * block, 15), {block}));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(thread_count(), before) << "workers still running after finish";
    EXPECT_FALSE(writer->write("late"));
    EXPECT_TRUE(fs::exists(finished));
}

long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The number of processors must not decide how much memory a push takes:
// sixteen workers hold about as much input in flight as two. Each ctest
// entry is a process of its own, so the peak before is this test's start.
TEST(GzipWriter, SixteenWorkersHoldNoMoreInFlightThanTwo) {
    TempDir dir;
    const long before = peak_resident_kib();
    auto writer = GzipWriter::create(dir.path() / "m.gz", "m.tar", 16);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->workers(), 16u);
    const std::string line = "a line of a source file that compresses well\n";
    for (std::size_t written = 0; written < (std::size_t{64} << 20);) {
        auto room = writer->room();
        ASSERT_TRUE(room);
        for (std::size_t i = 0; i < room->size(); ++i) (*room)[i] = line[(written + i) % line.size()];
        ASSERT_TRUE(writer->commit(room->size()));
        written += room->size();
    }
    ASSERT_TRUE(writer->finish());
    // Two workers' blocks in flight: 4 slots of 4 MiB. Sixteen workers'
    // blocks of the default size would hold up to 128 MiB.
    const long grown = peak_resident_kib() - before;
    EXPECT_LT(grown, 40 * 1024) << grown << " KiB more at the peak than at the start";
}

// Inflates a raw deflate stream that must end exactly with its final block.
Member inflate_raw(const std::vector<unsigned char>& raw) {
    return inflate_stream(raw.data(), raw.size(), -15);
}

enum class BlockType { stored = 0, fixed = 1, dynamic = 2, any = -1 };

// The type of the one block libdeflate makes of `data` on its own, read from
// its first header; any() when it makes more than one.
BlockType libdeflate_single_block_type(const std::string& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, data.size()));
    const std::size_t size =
        libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    if (size == 0 || (out[0] & 1) == 0) return BlockType::any;
    return static_cast<BlockType>((out[0] >> 1) & 3);
}

std::vector<unsigned char> compressed(const DeflateBlock& piece) {
    return {piece.output.begin(), piece.output.begin() + static_cast<std::ptrdiff_t>(piece.output_size)};
}

// Every block that is not the stream's last must end without the final mark
// and on a byte boundary, whatever kind of deflate block its compressed form
// ends with, or a decoder stops (or loses its place) right after it. Each
// case is compressed alone and then joined between two other blocks.
TEST(GzipWriter, IndependentBlocksJoinWhicheverKindOfDeflateBlockTheyEndWith) {
    struct Case {
        std::string what;
        std::string data;
        BlockType ends_with = BlockType::any;
    };
    std::vector<Case> cases = {
        {"incompressible, one stored block", random_bytes(20000, 21), BlockType::stored},
        {"incompressible, several stored blocks", random_bytes(3 * 65536 + 99, 22)},
        {"text, one dynamic block", text_like(3000, 23), BlockType::dynamic},
        {"text, several blocks", text_like(block + 5000, 24)},
        {"text then incompressible", text_like(70000, 25) + random_bytes(70000, 26)},
        {"incompressible then text", random_bytes(70000, 27) + text_like(70000, 28)},
        {"empty", ""},
    };
    // Short inputs make one fixed-code block each, ending at every bit
    // position of a byte in turn: the empty stored block must fit both in the
    // final byte's padding and beyond it.
    for (std::size_t size = 32; size < 48; ++size) {
        cases.push_back({"short text, " + std::to_string(size) + " bytes",
                         text_like(size, 30 + static_cast<std::uint32_t>(size)), BlockType::fixed});
    }

    auto deflater = BlockDeflater::create({.zlib = 6, .libdeflate = 6}, BlockDeflater::Mode::independent);
    ASSERT_TRUE(deflater);
    const std::string before = text_like(40000, 40);
    const std::string after = text_like(5000, 41);
    auto compress = [&](const std::string& data, bool last) {
        DeflateBlock piece;
        piece.input = std::span<const char>(data.data(), data.size());
        piece.last = last;
        auto done = deflater->compress(piece);
        EXPECT_TRUE(done) << (done ? "" : done.error().diagnostic());
        return piece;
    };
    const DeflateBlock first = compress(before, false);
    const DeflateBlock last = compress(after, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ends_with != BlockType::any && BlockDeflater::uses_libdeflate()) {
            ASSERT_EQ(libdeflate_single_block_type(c.data, 6), c.ends_with)
                << "the case no longer covers its kind";
        }
        const DeflateBlock middle = compress(c.data, false);
        const std::vector<unsigned char> out = compressed(middle);
        // A sync flush's mark: the empty stored block's length and complement.
        ASSERT_GE(out.size(), 5u);
        EXPECT_EQ(std::vector<unsigned char>(out.end() - 4, out.end()),
                  (std::vector<unsigned char>{0x00, 0x00, 0xff, 0xff}));
        EXPECT_EQ(middle.crc,
                  crc32(0, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size())));

        // Alone, followed by nothing: a decoder must find no end, and no error.
        const Member alone = inflate_raw(out);
        EXPECT_EQ(alone.code, Z_BUF_ERROR) << "the block claims to end the stream";
        EXPECT_TRUE(alone.data == c.data);

        std::vector<unsigned char> joined = compressed(first);
        joined.insert(joined.end(), out.begin(), out.end());
        const std::vector<unsigned char> tail = compressed(last);
        joined.insert(joined.end(), tail.begin(), tail.end());
        const Member member = inflate_raw(joined);
        ASSERT_EQ(member.code, Z_STREAM_END);
        EXPECT_EQ(member.left_over, 0u);
        EXPECT_TRUE(member.data == before + c.data + after) << "inflated " << member.data.size() << " bytes";
    }
}

}  // namespace
}  // namespace wrenlift
