#include "local/upload/gzip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#define ZLIB_CONST
#include <zlib.h>

#include "base/text.hpp"
#include "local/upload/stream_error.hpp"

namespace wrenlift {
namespace {

constexpr int compression_level = 6;
constexpr int gzip_window_bits = 15 + 16;  // the largest window, with the gzip wrapper
constexpr int memory_level = 8;
constexpr int unix_os_code = 3;  // the archive is unpacked on a Unix server
constexpr std::size_t output_chunk_size = 64 * 1024;

Error zlib_error(const z_stream& stream, int code) {
    const char* detail = stream.msg != nullptr ? stream.msg : zError(code);
    return Error::message(fmt::format("compression failed: {}", detail));
}

}  // namespace

// zlib keeps pointers to the stream and to the header, so both live at a
// fixed address for the writer's whole life, moves included.
struct GzipWriter::State {
    std::filesystem::path path;
    std::ofstream file;
    z_stream stream{};
    gz_header header{};
    std::string header_name;
    std::vector<unsigned char> output = std::vector<unsigned char>(output_chunk_size);
    bool initialised = false;
    bool finished = false;

    ~State() {
        if (initialised) deflateEnd(&stream);
    }

    // Runs deflate over the pending input with `flush` and writes whatever
    // it produces, until the output buffer is no longer filled to the brim.
    Result<int> pump(int flush) {
        int code = Z_OK;
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            code = deflate(&stream, flush);
            if (code == Z_STREAM_ERROR) return zlib_error(stream, code);
            const std::size_t produced = output.size() - stream.avail_out;
            if (produced > 0) {
                errno = 0;
                file.write(reinterpret_cast<const char*>(output.data()),
                           static_cast<std::streamsize>(produced));
                if (!file) return stream_error("write", path);
            }
        } while (stream.avail_out == 0);
        return code;
    }
};

GzipWriter::GzipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipWriter::GzipWriter(GzipWriter&& other) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&& other) noexcept = default;
GzipWriter::~GzipWriter() = default;

Result<GzipWriter> GzipWriter::create(const std::filesystem::path& path, const std::string& header_name) {
    auto state = std::make_unique<State>();
    state->path = path;
    state->header_name = header_name;

    errno = 0;
    state->file.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!state->file) return stream_error("create", path);

    int code = deflateInit2(&state->stream, compression_level, Z_DEFLATED, gzip_window_bits, memory_level,
                            Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return zlib_error(state->stream, code);
    state->initialised = true;

    // Only the name: no extra field, no comment, no header CRC, time zero.
    state->header.time = 0;
    state->header.os = unix_os_code;
    state->header.name = reinterpret_cast<Bytef*>(state->header_name.data());
    code = deflateSetHeader(&state->stream, &state->header);
    if (code != Z_OK) return zlib_error(state->stream, code);

    return GzipWriter(std::move(state));
}

Status GzipWriter::write(std::string_view bytes) {
    if (state_->finished) return Error::message("compressed stream written to after its end");
    auto& stream = state_->stream;
    // The chunks come from the tar writer and stay far below the 4 GiB limit of
    // avail_in; feeding in pieces keeps that true for any caller.
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
        stream.next_in = reinterpret_cast<const Bytef*>(bytes.data());
        stream.avail_in = static_cast<uInt>(piece);
        auto pumped = state_->pump(Z_NO_FLUSH);
        if (!pumped) return std::move(pumped).error();
        bytes.remove_prefix(piece);
    }
    return {};
}

Status GzipWriter::finish() {
    if (state_->finished) return {};
    state_->stream.avail_in = 0;
    for (;;) {
        auto pumped = state_->pump(Z_FINISH);
        if (!pumped) return std::move(pumped).error();
        if (*pumped == Z_STREAM_END) break;
        if (*pumped != Z_OK && *pumped != Z_BUF_ERROR) return zlib_error(state_->stream, *pumped);
    }
    state_->finished = true;
    errno = 0;
    state_->file.flush();
    if (!state_->file) return stream_error("write", state_->path);
    state_->file.close();
    if (!state_->file) return stream_error("close", state_->path);
    return {};
}

}  // namespace wrenlift
