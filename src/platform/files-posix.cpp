#include "platform/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;

// A temporary file that is unlinked unless it has been put in its place.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (!committed_) ::unlink(path_.c_str());
    }

    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

Status write_all(int fd, std::string_view content) {
    const char* next = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

// The process's file creation mask. umask() can only report it by replacing
// it for a moment, which a file created on another thread in that moment
// would feel, so the kernel's report is preferred.
mode_t current_umask() {
    if (auto status = read_file("/proc/self/status")) {
        std::string_view text = *status;
        std::string_view label = "\nUmask:";
        if (auto at = text.find(label); at != std::string_view::npos) {
            std::string digits(text.substr(at + label.size(), 8));
            char* end = nullptr;
            long mask = std::strtol(digits.c_str(), &end, 8);
            if (end != digits.c_str() && mask >= 0 && mask <= 0777) return static_cast<mode_t>(mask);
        }
    }
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The permissions the replacement gets: those of the file it replaces, as
// rewriting that file in place would have kept them; for a new file what
// creating it would have given.
mode_t replacement_mode(const fs::path& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) return existing.st_mode & 0777;
    return 0666 & ~current_umask();
}

// The permission bits of an existing file.
Result<mode_t> permission_bits(const fs::path& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) != 0) return Error::last_os();
    return static_cast<mode_t>(existing.st_mode & 0777);
}

fs::path parent_or_current(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Makes a rename in `dir` durable. File systems that cannot sync a
// directory say EINVAL; there is nothing more to do on those.
Status sync_directory(const fs::path& dir) {
    UniqueFd handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.valid()) return Error::last_os();
    if (::fsync(handle.get()) != 0 && errno != EINVAL) return Error::last_os();
    return {};
}

// Puts a new file at `target` through a temporary file beside it, filled by
// fill(descriptor), flushed, then renamed over the target.
template <class Fill>
Status replace_file_with(const fs::path& target, mode_t mode, Fill&& fill) {
    fs::path dir = parent_or_current(target);
    // Beside the target, so that the rename stays within one file system.
    std::string temp_path = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd file(::mkostemp(temp_path.data(), O_CLOEXEC));
    if (!file.valid()) return Error::last_os();
    TempFileGuard guard(temp_path);

    // mkstemp makes the file 0600.
    if (::fchmod(file.get(), mode) != 0) return Error::last_os();
    if (Status filled = fill(file.get()); !filled) return filled;
    if (::fsync(file.get()) != 0) return Error::last_os();
    if (::close(file.release()) != 0) return Error::last_os();
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return Error::last_os();
    guard.commit();
    return sync_directory(dir);
}

Status replace_file(const fs::path& target, std::string_view content, mode_t mode) {
    return replace_file_with(target, mode, [&](int fd) { return write_all(fd, content); });
}

// Copies what is left of `from` into `to`, in pieces: an executable is far
// larger than any file read whole.
Status copy_contents(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (got == 0) return {};
        if (auto written = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !written)
            return written;
    }
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; the
    // kind of file is then judged on what was opened, not on the name,
    // which could be swapped in between.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return Error::last_os();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Error::last_os();
    if (S_ISDIR(info.st_mode)) return Error::os(EISDIR);
    if (!S_ISREG(info.st_mode)) return Error::message(path.string() + " is not a regular file");
    const std::string too_large =
        path.string() + " is larger than " + std::to_string(max_whole_file_size / (1024 * 1024)) + " MiB";
    if (static_cast<std::uintmax_t>(info.st_size) > max_whole_file_size) return Error::message(too_large);
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (got == 0) break;
        // The size reported up front need not hold: the file may grow, and
        // some files report none at all.
        if (content.size() + static_cast<std::size_t>(got) > max_whole_file_size)
            return Error::message(too_large);
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
    fs::path target = path;
    // A symbolic link (a config file kept with the user's dotfiles, say)
    // stays in place: the file it leads to is the one replaced.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec) target = std::move(resolved);
    }
    return replace_file(target, content, replacement_mode(target));
}

Status write_file_like(const fs::path& path, std::string_view content, const fs::path& like) {
    auto mode = permission_bits(like);
    if (!mode) return std::move(mode).error();
    // Never opened by its own name: whatever was planted there (a link to
    // another file, say) is replaced by the rename, not written through.
    return replace_file(path, content, *mode);
}

Status copy_file_atomically(const fs::path& from, const fs::path& to) {
    auto mode = permission_bits(from);
    if (!mode) return std::move(mode).error();
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return Error::last_os();
    return replace_file_with(to, *mode, [&](int fd) { return copy_contents(source.get(), fd); });
}

Status copy_file_atomically(const fs::path& from, const fs::path& to, unsigned mode) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return Error::last_os();
    return replace_file_with(to, static_cast<mode_t>(mode), [&](int fd) { return copy_contents(source.get(), fd); });
}

Status replace_with_symbolic_link(const fs::path& link, const fs::path& target) {
    fs::path dir = parent_or_current(link);
    // symlink() has no mkstemp of its own: a name with this process's id,
    // cleared first of what an earlier process of the same id left.
    std::string temp_path =
        (dir / ("." + link.filename().string() + ".tmp-" + std::to_string(::getpid()))).string();
    if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return Error::last_os();
    if (::symlink(target.c_str(), temp_path.c_str()) != 0) return Error::last_os();
    TempFileGuard guard(temp_path);
    if (::rename(temp_path.c_str(), link.c_str()) != 0) return Error::last_os();
    guard.commit();
    return sync_directory(dir);
}

Status rename_replacing(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::last_os();
    return sync_directory(parent_or_current(to));
}

void discard_replaced_executable(const fs::path& path) noexcept { (void)::unlink(path.c_str()); }

Result<PrivateTempDir> PrivateTempDir::create() {
    std::string pattern = (temp_dir() / "wrenlift-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Error::last_os();
    PrivateTempDir created{fs::path(pattern)};
    // mkdtemp asks for 0700, but the creation mask could take from that.
    if (::chmod(pattern.c_str(), 0700) != 0) return Error::last_os();
    return created;
}

namespace {

FileInfo info_of(const struct stat& status) {
    FileInfo info;
    if (S_ISREG(status.st_mode))
        info.kind = FileKind::regular;
    else if (S_ISDIR(status.st_mode))
        info.kind = FileKind::directory;
    info.permissions = status.st_mode & 07777;
    info.size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    // tv_sec is already rounded down for times before 1970: tv_nsec is never negative.
    info.mtime = status.st_mtim.tv_sec;
    info.uid = status.st_uid;
    info.gid = status.st_gid;
    info.links = static_cast<std::uint64_t>(status.st_nlink);
    info.symbolic_link = S_ISLNK(status.st_mode);
    info.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return info;
}

}  // namespace

Result<FileInfo> file_info(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return Error::last_os();
    return info_of(status);
}

namespace {

// What is at `name` in `dir` (AT_FDCWD for a path), not following a link:
// for a check to judge what an open that does not follow links refused.
Error check_entry_itself(int dir, const char* name, const TakeCheck& check, int open_error) {
    struct stat status {};
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return Error::os(open_error);
    if (auto checked = check(info_of(status)); !checked) return std::move(checked).error();
    return Error::os(open_error);
}

}  // namespace

struct FileHandle {
    UniqueFd fd;
};

void FileHandleDeleter::operator()(FileHandle* handle) const noexcept { delete handle; }

Result<InputFile> InputFile::open(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::last_os();
    return InputFile(FileHandlePtr(new FileHandle{std::move(fd)}));
}

Result<InputFile> InputFile::take(const fs::path& directory, const std::string& name,
                                  const TakeCheck& check_directory, const TakeCheck& check_file) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = errno;
        // A link or something other than a folder: the check names it.
        if (error == ELOOP || error == ENOTDIR)
            return check_entry_itself(AT_FDCWD, directory.c_str(), check_directory, error);
        return Error::os(error);
    }
    struct stat status {};
    if (::fstat(dir.get(), &status) != 0) return Error::last_os();
    if (auto checked = check_directory(info_of(status)); !checked) return std::move(checked).error();
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP) return check_entry_itself(dir.get(), name.c_str(), check_file, error);
        return Error::os(error);
    }
    if (::fstat(fd.get(), &status) != 0) return Error::last_os();
    if (auto checked = check_file(info_of(status)); !checked) return std::move(checked).error();
    if (!S_ISREG(status.st_mode)) return Error::os(EINVAL);
    // Without O_NONBLOCK a FIFO planted in place of the file would hold the
    // open up for ever; a regular file reads the same either way.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::last_os();
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Error::last_os();
    return InputFile(FileHandlePtr(new FileHandle{std::move(fd)}));
}

Result<std::size_t> InputFile::read(std::span<char> into) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        const ssize_t got = ::read(handle_->fd.get(), into.data() + filled, into.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

Result<OutputFile> OutputFile::create(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::last_os();
    return OutputFile(FileHandlePtr(new FileHandle{std::move(fd)}));
}

Result<OutputFile> OutputFile::create_exclusive_of_links(const fs::path& path, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode & 07777)));
    if (!fd.valid()) return Error::last_os();
    return OutputFile(FileHandlePtr(new FileHandle{std::move(fd)}));
}

Status OutputFile::set_permissions(unsigned mode) {
    if (::fchmod(handle_->fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return Error::last_os();
    return {};
}

Status OutputFile::write(std::span<const std::string_view> pieces) {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (auto piece : pieces) {
        if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    // A short write leaves the first vectors done and one of them cut.
    std::size_t first = 0;
    while (first < vectors.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
        const ssize_t written = ::writev(handle_->fd.get(), vectors.data() + first, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        auto left = static_cast<std::size_t>(written);
        while (first < vectors.size() && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return {};
}

Status OutputFile::close() {
    if (::close(handle_->fd.release()) != 0) return Error::last_os();
    return {};
}

}  // namespace wrenlift::platform
