/*
 * Takes exclusive flock locks on a descriptor opened anew for each attempt. The lock belongs to
 * that open file, so moving the descriptor into the FileLock carries the lock along. Both entry
 * points first try without blocking.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace wrenlift::platform {
namespace {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
    // A symbolic link as the last path component makes the open fail; an existing file keeps its
    // content.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return Error::last_os();
    return fd;
}

Status lock(int fd, int operation) {
    // A signal may interrupt the wait, which then starts again.
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return Error::last_os();
    }
    return {};
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, const std::function<void()>& on_wait) {
    auto fd = open_lock_file(path);
    if (!fd) return std::move(fd).error();
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(*fd));
    // An interrupted attempt is treated like a held lock: on_wait runs, then the blocking call
    // decides.
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::last_os();
    if (on_wait) on_wait();
    if (auto locked = lock(fd->get(), LOCK_EX); !locked) return std::move(locked).error();
    return FileLock(std::move(*fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::move(fd).error();
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(*fd)));
    // A lock held elsewhere is a successful result with an empty optional, not an error.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Error::last_os();
}

}  // namespace wrenlift::platform
