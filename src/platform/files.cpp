#include "platform/files.hpp"

#include <system_error>
#include <utility>

namespace wrenlift::platform {

namespace fs = std::filesystem;

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

void PrivateTempDir::remove() noexcept {
    if (path_.empty()) return;
    try {
        std::error_code ec;
        fs::remove_all(path_, ec);
    } catch (...) {
        // Only allocation can throw here; leaving the directory behind is
        // the lesser harm in a destructor.
    }
    path_.clear();
}

}  // namespace wrenlift::platform
