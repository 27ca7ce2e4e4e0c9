// File operations whose guarantees depend on the operating system: a write
// that is never seen half done, and a directory only its owner can enter.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift::platform {

// The whole content of a file, read in binary.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the content to a temporary file beside `path`, flushes it to the
// disk and renames it over `path`. On any failure the temporary file is
// removed and whatever was at `path` stays as it was.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// A directory that only the current user can enter, created fresh in the
// system temporary directory and removed with everything in it when the
// object goes away.
class PrivateTempDir {
public:
    static Result<PrivateTempDir> create();

    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace wrenlift::platform
