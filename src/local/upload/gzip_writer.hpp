// A file written as one gzip member: deflate about as small as level 6, the
// header naming the uncompressed content and carrying a zero modification
// time.
//
// The stream is cut into blocks that worker threads compress side by side
// (see BlockDeflater), each ending on a byte boundary without an end mark,
// so the output is one ordinary deflate stream within a percent or so of a
// serial one's size. The caller's thread
// fills blocks (straight from the files it reads, through `room`) and writes
// the compressed blocks out in order; a fixed number of blocks is in flight,
// so memory stays the same however long the stream, and their size shrinks
// as the workers grow in number, so it stays the same however many
// processors the machine has. With one worker the
// blocks are compressed as one stream, byte for byte what a serial
// compressor writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "local/upload/byte_sink.hpp"

namespace wrenlift {

// The stream is compressed in blocks of at most this many bytes: large
// enough that starting each block without a window costs well under 1 % in
// size. With more than two workers the blocks are smaller, so that the
// blocks in flight hold no more than two workers' do.
inline constexpr std::size_t gzip_block_size = 4096 * 1024;

class GzipWriter final : public ByteSink {
public:
    // Creates `path` (truncating what was there), writes the header and
    // starts the workers; `header_name` goes into the header's file-name
    // field. `workers` 0 means one per processor this process may use, up
    // to sixteen. `block_size` (at least 64 KiB, and less with many workers)
    // changes only how the work is cut up.
    static Result<GzipWriter> create(const std::filesystem::path& path, const std::string& header_name,
                                     unsigned workers = 0, std::size_t block_size = gzip_block_size);

    GzipWriter(GzipWriter&& other) noexcept;
    GzipWriter& operator=(GzipWriter&& other) noexcept;
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;
    // Stops and joins the workers. Unless `finish` succeeded, the file is
    // removed: a cut-off archive must not be mistaken for a whole one.
    ~GzipWriter() override;

    Status write(std::string_view bytes) override;
    Result<std::span<char>> room() override;
    Status commit(std::size_t count) override;

    // Compresses and writes what is left, then the trailer, and closes the
    // file; its errors are the last word on whether the file is whole.
    // Nothing may be written afterwards.
    Status finish();

    unsigned workers() const;

private:
    class Pipeline;
    explicit GzipWriter(std::unique_ptr<Pipeline> pipeline);

    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace wrenlift
