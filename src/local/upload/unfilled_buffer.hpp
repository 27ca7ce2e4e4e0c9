// A byte vector whose growth leaves the new bytes as they are instead of
// zeroing them. The archive's block buffers are sized for the worst case
// and mostly written only in part; pages never written are never made
// resident, so the process's memory follows what is really used.
#pragma once

#include <memory>
#include <new>
#include <vector>

namespace wrenlift {

template <typename T>
struct UnfilledAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };

    UnfilledAllocator() = default;
    template <typename U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

    // Default-initialization: for bytes, nothing is written.
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using UnfilledBuffer = std::vector<T, UnfilledAllocator<T>>;

}  // namespace wrenlift
