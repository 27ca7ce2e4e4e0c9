// File operations whose guarantees depend on the operating system: a write
// that is never seen half done, a directory only its owner can enter, and
// plain descriptor I/O for streaming large amounts without library buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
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

// Puts the content at `path` with the permission bits of the file at `like`,
// so that a program written this way can be started like the one it stands
// in for; flushed to the disk. Like write_file_atomically it goes through a
// temporary file renamed over `path`, so a symbolic link found at `path` is
// replaced rather than written through, and a failure leaves no partial file.
Status write_file_like(const std::filesystem::path& path, std::string_view content,
                       const std::filesystem::path& like);

// Copies `from` to `to` through a temporary file beside `to` that is then
// renamed over it. Unlike writing into `to`, this also works when `to` is the
// image of a running program, and `to` is never seen half written. The copy
// has `from`'s permission bits.
Status copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with the permission bits given rather than `from`'s (ignored on
// Windows, which has none).
Status copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// Makes `link` a symbolic link to `target`: the link is made under a
// temporary name beside it and renamed over `link`, so whatever was there
// (another link, a file) is replaced, never followed or written through.
// POSIX only.
Status replace_with_symbolic_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Renames `from` to `to`, replacing a file at `to`, and makes that durable.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes an executable that an update has moved aside, possibly the image
// of this very process. POSIX systems keep a running image alive after its
// name is gone, so it is removed at once. Windows cannot delete a running
// image: there a script (cleanup.bat, in a new private directory of its own)
// is started that deletes the file a few seconds later, after this process
// has ended. A failure only leaves the file behind and is ignored.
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

enum class FileKind { regular, directory, other };

// Which file a path leads to: two paths lead to the same file exactly when
// their identities are equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What one stat() reports about a path once symbolic links are followed.
struct FileInfo {
    FileKind kind = FileKind::other;
    std::uint32_t permissions = 0;  // the mode bits below the file type
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since 1970, rounded down
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::uint64_t links = 1;
    // Only in what take() shows its checks: the name is a symbolic link,
    // and the rest describes the link itself.
    bool symbolic_link = false;
    FileIdentity identity;
};

// Judges a folder or file before anything of it is read; a failure stops.
using TakeCheck = std::function<Status(const FileInfo&)>;

Result<FileInfo> file_info(const std::filesystem::path& path);

// The operating system's handle of an open file.
struct FileHandle;
struct FileHandleDeleter {
    void operator()(FileHandle* handle) const noexcept;
};
using FileHandlePtr = std::unique_ptr<FileHandle, FileHandleDeleter>;

// A file opened for reading from start to end.
class InputFile {
public:
    static Result<InputFile> open(const std::filesystem::path& path);
    // Opens the regular file `name` in `directory` and removes it from there
    // at once, following a symbolic link at neither: from then on only this
    // process can read it, and a new file of that name is another file.
    // Each check is shown what was opened, as fstat() reports it, so that
    // what passed is what is read; a name that is a symbolic link is not
    // followed, and its check is shown the link. The file is opened only once
    // the folder has passed, and removed only once it has passed too; what
    // fails a check stays where it is. POSIX only.
    static Result<InputFile> take(const std::filesystem::path& directory, const std::string& name,
                                  const TakeCheck& check_directory, const TakeCheck& check_file);

    // Fills `into` as far as the file goes, with as few calls as the kernel
    // allows; fewer bytes than asked only at the end of the file.
    Result<std::size_t> read(std::span<char> into);

private:
    explicit InputFile(FileHandlePtr handle) : handle_(std::move(handle)) {}
    FileHandlePtr handle_;
};

// A file created (or truncated) for writing, in pieces gathered into as few
// system calls as possible.
class OutputFile {
public:
    static Result<OutputFile> create(const std::filesystem::path& path);
    // The same with the permission bits a new file gets (before the creation
    // mask) and without following a symbolic link at the path itself, which
    // is refused: for files whose place outside input decides.
    static Result<OutputFile> create_exclusive_of_links(const std::filesystem::path& path, unsigned mode);

    // Sets the permission bits exactly, whatever the creation mask took away.
    Status set_permissions(unsigned mode);

    // Writes all the pieces, in order, or fails.
    Status write(std::span<const std::string_view> pieces);
    Status write(std::string_view bytes) { return write(std::span<const std::string_view>(&bytes, 1)); }

    // Closes the file and reports what the close reports, so that a failed
    // write-back is not lost.
    Status close();

private:
    explicit OutputFile(FileHandlePtr handle) : handle_(std::move(handle)) {}
    FileHandlePtr handle_;
};

}  // namespace wrenlift::platform
