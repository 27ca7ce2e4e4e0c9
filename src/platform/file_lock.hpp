// An exclusive lock on a file, held until the owner goes away. The
// descriptor is close-on-exec: a child that outlives us (a container
// monitor, a proxy) must never keep a lock alive.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace wrenlift::platform {

class FileLock {
public:
    // Creates the file when missing. When another process holds the lock,
    // calls on_wait once and then waits for it.
    static Result<FileLock> acquire(const std::filesystem::path& path, const std::function<void()>& on_wait);

    // Takes the lock only when it is free at once; none when it is not.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace wrenlift::platform
