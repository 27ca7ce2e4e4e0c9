// File operations whose guarantees depend on the operating system: a write
// that is never seen half done, and a directory only its owner can enter.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift::platform {

// Far above any file that is read whole here (configuration, known hosts).
inline constexpr std::size_t max_whole_file_size = 8 * 1024 * 1024;

// The whole content of a regular file, read in binary. Anything else (a
// FIFO, a device, a socket) is refused without waiting for it, and so is a
// file of more than max_whole_file_size bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the content to a temporary file beside `path`, flushes it to the
// disk and renames it over `path`. On any failure the temporary file is
// removed and whatever was at `path` stays as it was.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Creates `path` (or empties the file there), writes the content and flushes
// it to the disk, with the permission bits of the file at `like`: a program
// written this way can be started like the one it stands in for. On failure
// a partly written file stays.
Status write_file_like(const std::filesystem::path& path, std::string_view content,
                       const std::filesystem::path& like);

// Copies `from` to `to` through a temporary file beside `to` that is then
// renamed over it. Unlike writing into `to`, this also works when `to` is the
// image of a running program, and `to` is never seen half written. The copy
// has `from`'s permission bits.
Status copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to`, replacing a file at `to`, and makes that durable.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes an executable that an update has moved aside, possibly the image
// of this very process. The system keeps a running image alive after its
// name is gone, so it can be removed at once. A failure only leaves the file
// behind and is ignored.
void discard_replaced_executable(const std::filesystem::path& path) noexcept;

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
