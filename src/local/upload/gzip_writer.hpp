// A file written as one gzip member: deflate at level 6, the header naming
// the uncompressed content and carrying a zero modification time, so that the
// same input always gives the same bytes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

class GzipWriter {
public:
    // Creates `path` (truncating what was there) and prepares the stream;
    // `header_name` goes into the header's file-name field.
    static Result<GzipWriter> create(const std::filesystem::path& path, const std::string& header_name);

    GzipWriter(GzipWriter&& other) noexcept;
    GzipWriter& operator=(GzipWriter&& other) noexcept;
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;
    ~GzipWriter();

    Status write(std::string_view bytes);

    // Writes the trailer and closes the file; its errors are the last word on
    // whether the file is whole. Nothing may be written afterwards.
    Status finish();

private:
    struct State;
    explicit GzipWriter(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace wrenlift
